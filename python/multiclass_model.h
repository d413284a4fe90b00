// `_MultiClassModel`: native softmax models. Multiclass fitting is not in
// this build: the class is registered so that the module's layout is
// complete, it has no members yet, and calling it raises TypeError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fq::py {

PyObject* make_multiclass_model_type(PyObject* module);

}  // namespace fq::py
