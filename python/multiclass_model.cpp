#include "python/multiclass_model.h"

namespace fq::py {
namespace {

PyType_Slot kMultiClassSlots[] = {
    {Py_tp_doc, const_cast<char*>("Low-level Python native-softmax multiclass model wrapper (`K` per-class exact "
                                  "logits).")},
    {0, nullptr},
};

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Spec kMultiClassSpec = {"_fen_quill._MultiClassModel", sizeof(PyObject), 0, kFlags, kMultiClassSlots};

}  // namespace

PyObject* make_multiclass_model_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &kMultiClassSpec, nullptr);
}

}  // namespace fq::py
