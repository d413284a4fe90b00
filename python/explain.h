// `_Model.explain` and `_Model.tables` (and `_MultiClassModel.tables`): a
// model purified into exact effect tables on reference data, returned as a
// `_TableBank` or as rating-export JSON text.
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
#include "core/engine/multiclass_model.h"
#include "core/error.h"
#include "python/arrays.h"

namespace fq::py {

// The new data of `args` binned for `model`, as a prediction bins it.
Result<data::BinnedMatrix> serve_matrix(const engine::Model& model, const ServeArgs& args);

PyObject* model_explain(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_tables(PyObject* self, PyObject* args, PyObject* kwargs);

// The same with the table budget the caller chooses (`max_table_cells`,
// `max_bank_cells` after x): the fixed budget of the two above is a default
// that models of 1000 trees over many continuous features outgrow. The
// request is checked against the estimate of the explanation before the
// reference rows are binned.
PyObject* model_explain_with_budget(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_tables_with_budget(PyObject* self, PyObject* args, PyObject* kwargs);
// `_MultiClassModel.tables`: the arguments of `tables`, the rows binned once
// for class 0, then every class explained and exported on them; one object
// of the exports keyed by class label.
PyObject* tables_by_class(const engine::MultiClassModel& model, PyObject* args, PyObject* kwargs);

// What an explanation of the model would hold, without building it: a dict
// of cell counts and bytes, and the refusal the budget would give (or None).
PyObject* model_explanation_size(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace fq::py
