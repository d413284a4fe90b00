// `_MultiClassModel`: native softmax models. Multiclass fitting and the
// multiclass documents are not in this build: the class is registered so
// that the module's layout is complete, calling it raises TypeError, and its
// two readers refuse every document with a SerializationError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fq::py {

PyObject* make_multiclass_model_type(PyObject* module);

}  // namespace fq::py
