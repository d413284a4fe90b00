// `_Model`: one fitted single-output model, shared read-only.
//
// The object holds the `Model` behind a shared reference count, so scoring
// threads never copy it and the interpreter lock can be released while the
// core reads it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "core/engine/model.h"

namespace fq::py {

// Creates the `_Model` class object (a new reference) and remembers it for
// `wrap_model`; null with a Python error set on failure.
PyObject* make_model_type(PyObject* module);

// The model of a `_Model` object.
const engine::Model& model_of(PyObject* self);

// A new `_Model` that takes over `model`; null with a Python error set.
PyObject* wrap_model(engine::Model&& model);

}  // namespace fq::py
