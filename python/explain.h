// `_Model.explain` and `_Model.tables`: a model purified into exact effect
// tables on reference data, returned as a `_TableBank` or as rating-export
// JSON text.
//
// Arguments are read in a fixed order so that a caller always sees the same
// error first: x, then the reference measure, then (tables only) the rating
// basis, then the overflow policy; all before any binning. The binning, the
// explanation and the export run with the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/error.h"
#include "python/arrays.h"

namespace fq::py {

// The new data of `args` binned for `model`, as a prediction bins it.
Result<data::BinnedMatrix> serve_matrix(const engine::Model& model, const ServeArgs& args);

PyObject* model_explain(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_tables(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace fq::py
