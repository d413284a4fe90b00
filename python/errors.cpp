/*
 * Creates the module's five exception classes on first use, with FenQuillError as the base of the
 * other four, and turns a CoreError into a pending Python exception of the class its kind selects.
 * kSpecs and g_classes are both indexed by the ExcClass value, so their entries must follow the
 * enum's order. internal_from_pending reuses py_err to replace whatever error is pending.
 */
#include "python/errors.h"

#include <string>

#include "python/py_ref.h"

namespace fq::py {
namespace {

struct ExcSpec {
  const char* qualified_name;
  const char* doc;
};

constexpr ExcSpec kSpecs[] = {
    {"_fen_quill.FenQuillError", "Base fen-quill exception."},
    {"_fen_quill.InvariantError", "A lossless decomposability invariant failed."},
    {"_fen_quill.ExactnessError", "An exact-only operation was attempted on an approximate model."},
    {"_fen_quill.SerializationError", "Model serialization or deserialization failed."},
    {"_fen_quill.InternalError", "An internal fen-quill implementation invariant failed."},
};

// Created once and kept for the life of the process, like the module itself.
PyObject* g_classes[5] = {};

}  // namespace

PyObject* exception_class(ExcClass which) {
  const auto i = static_cast<int>(which);
  // A class whose creation failed stays null here, so the next call tries again; a derived class
  // first makes sure the base exists.
  if (g_classes[i] != nullptr) return g_classes[i];
  PyObject* base = PyExc_Exception;
  if (which != ExcClass::FenQuill) {
    base = exception_class(ExcClass::FenQuill);
    if (base == nullptr) return nullptr;
  }
  g_classes[i] = PyErr_NewExceptionWithDoc(kSpecs[i].qualified_name, kSpecs[i].doc, base, nullptr);
  return g_classes[i];
}

PyObject* py_err(CoreError e) {
  ExcClass cls = ExcClass::FenQuill;
  std::string text;
  switch (e.kind()) {
    case CoreError::Kind::Invariant:
      cls = ExcClass::Invariant;
      text = e.message();
      break;
    case CoreError::Kind::Exactness:
      cls = ExcClass::Exactness;
      text = e.message();
      break;
    case CoreError::Kind::Serialization:
      cls = ExcClass::Serialization;
      text = e.message();
      break;
    case CoreError::Kind::Internal:
      cls = ExcClass::Internal;
      text = e.message();
      break;
    // Any other kind raises the base class with the error's full rendering rather than its bare
    // message.
    default:
      text = e.render();
  }
  PyObject* type = exception_class(cls);
  if (type == nullptr) return nullptr;
  // Built with its length: a message may quote user text holding a NUL,
  // which a C string would cut short.
  auto message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

PyObject* internal_from_pending(const char* context, const char* fallback) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  auto text = PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  // The UTF-8 pointer belongs to text, which keeps its own reference after value is released;
  // errors from PyObject_Str or the conversion are cleared, so an unreadable pending error still
  // yields context followed by fallback.
  const char* reason = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  PyErr_Clear();
  return py_err(CoreError::internal(std::string(context) + (reason != nullptr ? reason : fallback)));
}

}  // namespace fq::py
