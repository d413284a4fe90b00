// Python objects that own one immutable core value on the heap.
//
// `_Booster`, `_Model` and `_TableBank` are such wrappers: the object holds a
// pointer to its value and frees it when the object dies. Only `_Booster`
// has a constructor; the other classes (kOwnedTypeFlags) cannot be called
// from Python, their instances come from the extension's own methods, which
// find the class object remembered when the module registered it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

namespace fq::py {

template <class T>
struct Owned {
  PyObject_HEAD
  T* value;  // owned; never null once built

  static T& of(PyObject* self) { return *reinterpret_cast<Owned*>(self)->value; }

  static void dealloc(PyObject* o) {
    delete reinterpret_cast<Owned*>(o)->value;
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
  }

  // The class object (a new reference), remembered in `*remembered`.
  static PyObject* make_type(PyObject* module, PyType_Spec* spec, PyTypeObject** remembered) {
    PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (type != nullptr) {
      Py_XDECREF(*remembered);
      Py_INCREF(type);
      *remembered = reinterpret_cast<PyTypeObject*>(type);
    }
    return type;
  }

  // A new instance of `type` taking over `value`; null with a Python error.
  static PyObject* wrap(PyTypeObject* type, T&& value) {
    if (type == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "fen-quill class is not initialised");
      return nullptr;
    }
    T* owned = nullptr;
    try {
      owned = new T(std::move(value));
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
    auto* self = reinterpret_cast<Owned*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
      delete owned;
      return nullptr;
    }
    self->value = owned;
    return reinterpret_cast<PyObject*>(self);
  }
};

inline constexpr unsigned kOwnedTypeFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace fq::py
