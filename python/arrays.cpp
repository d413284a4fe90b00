#include "python/arrays.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "core/error.h"
#include "core/format.h"
#include "core/parallel.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/numpy_api.h"
#include "python/py_ref.h"

namespace fq::py {
namespace {

// A float32 array in native byte order, or null with a TypeError naming
// the argument.
PyArrayObject* float32_array(PyObject* o, const char* name) {
  if (!PyArray_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a numpy.ndarray of dtype float32, got %s", name,
                 Py_TYPE(o)->tp_name);
    return nullptr;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_TYPE(a) != NPY_FLOAT || !PyArray_ISNOTSWAPPED(a)) {
    auto dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a numpy.ndarray of dtype float32, got dtype %s", name,
                 dtype ? PyUnicode_AsUTF8(dtype.get()) : "?");
    return nullptr;
  }
  return a;
}

// Converts every item of a sequence (not a str or bytes) with
// item(object, slot).
template <class T, class F>
bool sequence_of(PyObject* o, const char* name, std::vector<T>& out, F&& item) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence, got %s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  auto seq = PyRef::steal(PySequence_Fast(o, name));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!item(items[i], out[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

bool to_int64(PyObject* o, const char* name, std::int64_t& out) {
  if (PyFloat_Check(o) || !PyIndex_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected int items, got %s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  auto index = PyRef::steal(PyNumber_Index(o));
  if (!index) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': an item does not fit in a 64-bit integer", name);
    return false;
  }
  out = value;
  return true;
}

}  // namespace

bool string_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  return sequence_of(o, name, out, [name](PyObject* item, std::string& s) { return to_text(item, name, s); });
}

bool u32_list(PyObject* o, const char* name, std::vector<std::uint32_t>& out) {
  return sequence_of(o, name, out, [name](PyObject* item, std::uint32_t& v) { return to_unsigned(item, name, v); });
}

bool int_list(PyObject* o, const char* name, std::vector<std::int64_t>& out) {
  return sequence_of(o, name, out, [name](PyObject* item, std::int64_t& v) { return to_int64(item, name, v); });
}

bool string_columns(PyObject* o, const char* name, std::vector<std::vector<std::string>>& out) {
  return sequence_of(o, name, out,
                     [name](PyObject* item, std::vector<std::string>& column) { return string_list(item, name, column); });
}

namespace {

void free_vector(PyObject* capsule) {
  delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, "fen_quill.f32"));
}

}  // namespace

bool x_columns(PyObject* x, std::vector<std::vector<float>>& out, std::size_t& n_rows_out, Threads threads) {
  PyArrayObject* a = float32_array(x, "x");
  if (a == nullptr) return false;
  if (PyArray_NDIM(a) != 2) {
    PyErr_SetString(PyExc_TypeError, "x must be a two-dimensional C-contiguous float32 array");
    return false;
  }
  const auto n_rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
  const auto n_cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
  n_rows_out = n_rows;
  if (n_rows * n_cols > 0 && !PyArray_IS_C_CONTIGUOUS(a)) {
    PyErr_SetString(PyExc_TypeError, "x must be a C-contiguous numpy.ndarray with dtype float32");
    return false;
  }
  // Scoring converts on the team (the helpers never touch Python objects):
  // each column is allocated, and its pages first touched, by one thread,
  // then blocks of rows are copied. A fit converts on this thread alone, so
  // that it never runs on more threads than its n_jobs.
  std::unique_ptr<par::ThreadsForCall> alone;
  if (threads == Threads::Calling) {
    // A team of one starts no thread: only its allocation can fail.
    Result<std::unique_ptr<par::ThreadsForCall>> scope = par::ThreadsForCall::create(1);
    if (!scope) {
      PyErr_NoMemory();
      return false;
    }
    alone = std::move(*scope);
  }
  // A C-contiguous array need not be aligned (np.frombuffer at an odd
  // offset), so every value is read bytewise; memcpy of one float is a
  // single unaligned load.
  const auto* data = static_cast<const char*>(PyArray_DATA(a));
  constexpr std::size_t kRowsPerTask = 16384;
  Status copied = guard_alloc("x columns", [&] { out.assign(n_cols, {}); });
  if (copied) copied = par::for_each(n_cols, [&](std::size_t j) -> Status {
    out[j].resize(n_rows);
    return {};
  });
  if (copied) copied = par::for_each_chunk<kRowsPerTask>(n_rows, [&](std::size_t, std::size_t r0, std::size_t r1) {
    // Rows in blocks, so each block of the row-major source is read once
    // while the column destinations stay in cache.
    constexpr std::size_t kBlock = 256;
    for (std::size_t b0 = r0; b0 < r1; b0 += kBlock) {
      const std::size_t b1 = std::min(r1, b0 + kBlock);
      for (std::size_t j = 0; j < n_cols; ++j) {
        float* col = out[j].data();
        for (std::size_t r = b0; r < b1; ++r) {
          std::memcpy(&col[r], data + (r * n_cols + j) * sizeof(float), sizeof(float));
        }
      }
    }
    return Status{};
  });
  if (!copied) {
    // Allocation is all that can fail here.
    PyErr_NoMemory();
    return false;
  }
  return true;
}

bool f32_vector(PyObject* o, const char* name, std::vector<float>& out) {
  PyArrayObject* a = float32_array(o, name);
  if (a == nullptr) return false;
  if (PyArray_NDIM(a) != 1) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a one-dimensional array, got %d dimensions", name,
                 PyArray_NDIM(a));
    return false;
  }
  if (!PyArray_IS_C_CONTIGUOUS(a)) {
    PyErr_Format(PyExc_TypeError, "%s must be a C-contiguous numpy.ndarray with dtype float32", name);
    return false;
  }
  const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
  try {
    out.resize(n);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  // Bytewise: the buffer may be misaligned for float.
  if (n > 0) std::memcpy(out.data(), PyArray_DATA(a), n * sizeof(float));
  return true;
}

bool convert_serve_args(PyObject* x, PyObject* cat_x, ServeArgs& out) {
  return x_columns(x, out.columns, out.n_rows, Threads::Team) && to_optional(cat_x, "cat_x", out.cat_x, string_columns);
}

PyObject* array_from_vector(std::vector<float>&& values) {
  auto owned = std::unique_ptr<std::vector<float>>(new (std::nothrow) std::vector<float>(std::move(values)));
  if (!owned) return PyErr_NoMemory();
  npy_intp dims[1] = {static_cast<npy_intp>(owned->size())};
  auto array = PyRef::steal(PyArray_SimpleNewFromData(1, dims, NPY_FLOAT, owned->data()));
  if (!array) return nullptr;
  PyObject* capsule = PyCapsule_New(owned.get(), "fen_quill.f32", free_vector);
  if (capsule == nullptr) return nullptr;
  owned.release();
  // Steals the capsule, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule) < 0) return nullptr;
  return array.release();
}

PyObject* deliver(PyObject* out, std::vector<float>&& values) {
  if (out == nullptr || out == Py_None) return array_from_vector(std::move(values));
  PyArrayObject* a = float32_array(out, "out");
  if (a == nullptr) return nullptr;
  if (PyArray_NDIM(a) != 1) {
    PyErr_Format(PyExc_TypeError, "argument 'out': expected a one-dimensional array, got %d dimensions",
                 PyArray_NDIM(a));
    return nullptr;
  }
  if (!PyArray_ISWRITEABLE(a)) {
    PyErr_SetString(PyExc_TypeError, "out must be a writable contiguous float32 array");
    return nullptr;
  }
  // Written in place, so only a well-behaved array in NumPy's sense
  // (contiguous and aligned) is taken.
  if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) {
    PyErr_SetString(PyExc_TypeError, "out must be a contiguous writable float32 array");
    return nullptr;
  }
  const auto n_out = static_cast<std::size_t>(PyArray_SIZE(a));
  if (n_out != values.size()) {
    return py_err(CoreError::shape_mismatch(fmt::cat("out len ", n_out, " != prediction len ", values.size())));
  }
  if (!values.empty()) std::memcpy(PyArray_DATA(a), values.data(), values.size() * sizeof(float));
  Py_INCREF(out);
  return out;
}

PyObject* uint_list(const std::vector<std::uint32_t>& values) {
  auto list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong(values[i]);
    if (v == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

PyObject* str_list(const std::vector<std::string>& values) {
  auto list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(values[i].data(), static_cast<Py_ssize_t>(values[i].size()));
    if (s == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

}  // namespace fq::py
