/*
 * Builds the `_MultiClassModel` and `_TableBank` class objects from specs whose only slot is a
 * docstring; with no `Py_tp_new` and `Py_TPFLAGS_DISALLOW_INSTANTIATION`, calling either class
 * raises TypeError.
 */
#include "python/classes.h"

namespace fq::py {
namespace {

PyType_Slot kMultiClassSlots[] = {
    {Py_tp_doc, const_cast<char*>("Low-level Python native-softmax multiclass model wrapper (`K` per-class exact "
                                  "logits).")},
    {0, nullptr},
};

PyType_Slot kTableBankSlots[] = {
    {Py_tp_doc, const_cast<char*>("Low-level Python table-bank wrapper.")},
    {0, nullptr},
};

// Immutable types cannot be changed from Python, and no instance can be created from Python.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The basic size is a bare `PyObject`, since neither type carries any state of its own.
PyType_Spec kMultiClassSpec = {"_fen_quill._MultiClassModel", sizeof(PyObject), 0, kFlags, kMultiClassSlots};
PyType_Spec kTableBankSpec = {"_fen_quill._TableBank", sizeof(PyObject), 0, kFlags, kTableBankSlots};

}  // namespace

PyObject* make_multiclass_model_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &kMultiClassSpec, nullptr);
}

PyObject* make_table_bank_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &kTableBankSpec, nullptr); }

}  // namespace fq::py
