// The class objects of the module besides `_Booster` and `_Model`.
//
// `_MultiClassModel` (native softmax models) and `_TableBank` (explanations)
// are registered so that the module's layout is complete; neither can be
// built yet, and calling either class raises TypeError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fq::py {

PyObject* make_multiclass_model_type(PyObject* module);
PyObject* make_table_bank_type(PyObject* module);

}  // namespace fq::py
