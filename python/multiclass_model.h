// `_MultiClassModel`: one fitted native softmax model, shared read-only.
//
// Like `_Model`, the object holds its `MultiClassModel` behind a shared
// reference count, so the interpreter lock can be released while the core
// scores, explains or writes it. Class 0's model bins new data for every
// class (all class models read the same axes).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/engine/multiclass_model.h"

namespace fq::py {

// Creates the `_MultiClassModel` class object (a new reference) and
// remembers it for `wrap_multiclass_model`; null with a Python error set.
PyObject* make_multiclass_model_type(PyObject* module);

// A new `_MultiClassModel` that takes over `model`; null with a Python error
// set.
PyObject* wrap_multiclass_model(engine::MultiClassModel&& model);

}  // namespace fq::py
