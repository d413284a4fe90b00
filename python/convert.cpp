/*
 * Turns Python call arguments into C++ values, raising Python's own TypeError or OverflowError on
 * failure. `parse_arguments` maps positional and keyword arguments onto a fixed name list, leaving
 * slots it does not fill null. `require` and `only_argument` then check for missing required ones.
 * The `to_*` converters each check the Python type first, then convert and range-check the value.
 * `to_text` and `document_text` share `utf8_of`, which turns a failed UTF-8 encoding into the
 * index of the offending code point.
 */
#include "python/convert.h"

#include <new>
#include <optional>

#include "core/format.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace fq::py {

bool parse_arguments(const char* function, PyObject* args, PyObject* kwargs, std::span<const char* const> names,
                     std::span<PyObject*> out) {
  // Every slot is reset first, so a null slot after parsing means "not given" even when `out` is
  // reused.
  for (auto& slot : out) slot = nullptr;
  // A null `args` counts as no positional arguments.
  const Py_ssize_t n_pos = args ? PyTuple_GET_SIZE(args) : 0;
  if (n_pos > static_cast<Py_ssize_t>(names.size())) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function,
                 static_cast<Py_ssize_t>(names.size()), n_pos);
    return false;
  }
  // Positional arguments fill the first slots in order; keywords are matched afterwards, so they
  // can detect a clash with a position.
  for (Py_ssize_t i = 0; i < n_pos; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs == nullptr) return true;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // A key that is not a str, or whose UTF-8 cannot be produced, gives a null `k`; the message
    // below replaces any error that was set.
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (k == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
      return false;
    }
    std::size_t i = 0;
    while (i < names.size() && std::string_view(names[i]) != k) ++i;
    if (i == names.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, k);
      return false;
    }
    // Example: with names {x, y}, args (a,) and kwargs {x: b}, slot 0 is already filled, so the
    // error names position 1.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", function, k,
                   static_cast<Py_ssize_t>(i + 1));
      return false;
    }
    out[i] = value;
  }
  return true;
}

bool to_u64(PyObject* o, const char* name, std::uint64_t max, std::uint64_t& out) {
  // Floats are refused even though some may be integral; anything else must offer `__index__`.
  if (PyFloat_Check(o) || !PyIndex_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be an integer, not %s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  auto index = PyRef::steal(PyNumber_Index(o));
  if (!index) return false;
  int overflow = 0;
  // Values that fit a long long come back directly; `overflow` gives the sign of any value beyond
  // that range.
  const long long as_signed = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (as_signed == -1 && PyErr_Occurred()) return false;
  std::uint64_t v = 0;
  if (overflow < 0 || (overflow == 0 && as_signed < 0)) {
    PyErr_Format(PyExc_OverflowError, "argument '%s' must be an integer in 0..=%llu, got a negative value", name,
                 static_cast<unsigned long long>(max));
    return false;
  }
  if (overflow > 0) {
    // A positive value past long long is re-read as unsigned; past uint64 the conversion error is
    // replaced by the range message.
    v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "argument '%s' must be an integer in 0..=%llu", name,
                   static_cast<unsigned long long>(max));
      return false;
    }
  } else {
    v = static_cast<std::uint64_t>(as_signed);
  }
  // Example: `to_unsigned<std::uint8_t>` passes max 255, so 300 fails here with "got 300".
  if (v > max) {
    PyErr_Format(PyExc_OverflowError, "argument '%s' must be an integer in 0..=%llu, got %llu", name,
                 static_cast<unsigned long long>(max), static_cast<unsigned long long>(v));
    return false;
  }
  out = v;
  return true;
}

bool to_f64(PyObject* o, const char* name, double& out) {
  // The check admits anything with the number protocol; `PyFloat_AsDouble` makes the final
  // decision.
  if (!PyFloat_Check(o) && !PyLong_Check(o) && !PyIndex_Check(o) && !PyNumber_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a float, not %s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    // An int beyond float64 is a value out of range, not a wrong type.
    const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
    PyErr_Clear();
    if (too_large) {
      PyErr_Format(PyExc_OverflowError, "argument '%s' must be a float, got an int too large to convert to float",
                   name);
    } else {
      PyErr_Format(PyExc_TypeError, "argument '%s' must be a float, not %s", name, Py_TYPE(o)->tp_name);
    }
    return false;
  }
  out = d;
  return true;
}

bool to_bool(PyObject* o, const char* name, bool& out) {
  // Only True and False are accepted; the ints 0 and 1 are refused.
  if (!PyBool_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a bool, not %s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  out = o == Py_True;
  return true;
}

bool to_bytes(PyObject* o, const char* name, std::vector<std::uint8_t>& out) {
  if (!PyBytes_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected bytes, got %s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
  // The allocation failure is turned into a Python MemoryError instead of letting a C++ exception
  // reach the interpreter.
  try {
    out.assign(data, data + PyBytes_GET_SIZE(o));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

PyObject* only_argument(const char* function, PyObject* args, PyObject* kwargs, const char* name) {
  const char* const names[] = {name};
  PyObject* given[1] = {};
  // A missing argument is reported as position 1.
  if (!parse_arguments(function, args, kwargs, names, given) || !require(given[0], function, name, 1)) return nullptr;
  return given[0];
}

bool require(PyObject* o, const char* function, const char* name, int position) {
  if (o != nullptr) return true;
  PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", function, name, position);
  return false;
}

namespace {

// The UTF-8 of a str, or the index of the code point UTF-8 cannot encode (a
// lone surrogate) with no Python error left set.
std::optional<Py_ssize_t> utf8_of(PyObject* o, std::string& out, bool& failed) {
  failed = false;
  Py_ssize_t len = 0;
  // Encoding fails with UnicodeEncodeError when the str holds a lone surrogate.
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s != nullptr) {
    out.assign(s, static_cast<std::size_t>(len));
    return std::nullopt;
  }
  failed = true;
  // Any other failure returns no index but leaves its own Python error set, with `failed` true.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::nullopt;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  Py_ssize_t at = 0;
  // If the start index cannot be read, the index falls back to 0.
  if (value == nullptr || PyUnicodeEncodeError_GetStart(value, &at) != 0) {
    PyErr_Clear();
    at = 0;
  }
  // Releasing the fetched error leaves none set, so the caller can raise its own.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return at;
}

}  // namespace

bool to_text(PyObject* o, const char* name, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a str, not %s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  bool failed = false;
  const std::optional<Py_ssize_t> bad = utf8_of(o, out, failed);
  // Only an encoding failure yields an index; any other failure keeps the error already set.
  if (bad) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a str encodable as UTF-8, got a lone surrogate at index %zd",
                 name, *bad);
  }
  return !failed;
}

bool document_text(PyObject* o, const char* name, std::string& out) {
  // A value that is not a str goes through `to_text`, which raises its usual TypeError.
  if (!PyUnicode_Check(o)) return to_text(o, name, out);
  bool failed = false;
  const std::optional<Py_ssize_t> bad = utf8_of(o, out, failed);
  if (bad) {
    py_err(CoreError::serialization(
        fmt::cat("JSON text cannot be encoded as UTF-8: lone surrogate at index ", static_cast<std::int64_t>(*bad))));
  }
  return !failed;
}

}  // namespace fq::py
