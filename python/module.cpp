// The compiled extension module `fen_quill._fen_quill`.
//
// Initialisation adds the five exception classes, then the four classes, in
// a fixed order; any failure aborts the import.
#define FQ_NUMPY_IMPORT
#include "python/numpy_api.h"

#include "python/booster.h"
#include "python/model.h"
#include "python/multiclass_model.h"
#include "python/table_bank.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace {

// `m_size` of -1 tells Python that the module keeps its state in globals (the remembered class
// objects) rather than per module.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_fen_quill",
    "The compiled extension module `fen_quill._fen_quill` (\u00a702.7).",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool add_exceptions(PyObject* module) {
  using fq::py::ExcClass;
  // The table order is the order in which the exception classes are added. A null class, or a
  // failed add, aborts the whole import.
  constexpr struct {
    const char* name;
    ExcClass cls;
  } kOrder[] = {
      {"FenQuillError", ExcClass::FenQuill},     {"InvariantError", ExcClass::Invariant},
      {"ExactnessError", ExcClass::Exactness},   {"SerializationError", ExcClass::Serialization},
      {"InternalError", ExcClass::Internal},
  };
  for (const auto& e : kOrder) {
    PyObject* cls = fq::py::exception_class(e.cls);
    // `PyModule_AddObjectRef` adds its own reference, so `exception_class` keeps the one it holds.
    if (cls == nullptr || PyModule_AddObjectRef(module, e.name, cls) < 0) return false;
  }
  return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__fen_quill() {
  // NumPy's function table must be loaded before any array call. On failure the macro itself
  // returns null from this function.
  import_array();
  auto module = fq::py::PyRef::steal(PyModule_Create(&g_module));
  if (!module) return nullptr;
  // Returning here lets `module`'s destructor drop the half-built module.
  if (!add_exceptions(module.get())) return nullptr;
  constexpr struct {
    const char* name;
    PyObject* (*make)(PyObject*);
  } kClasses[] = {
      {"_Booster", fq::py::make_booster_type},
      {"_Model", fq::py::make_model_type},
      {"_MultiClassModel", fq::py::make_multiclass_model_type},
      {"_TableBank", fq::py::make_table_bank_type},
  };
  for (const auto& c : kClasses) {
    // `make` returns a new reference, which `cls` takes and releases at the end of each pass. The
    // module and the remembered class pointer each keep their own reference.
    auto cls = fq::py::PyRef::steal(c.make(module.get()));
    if (!cls || PyModule_AddObjectRef(module.get(), c.name, cls.get()) < 0) return nullptr;
  }
  // Hands the module's only reference to the interpreter.
  return module.release();
}
