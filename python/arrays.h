// Conversion of Python array and sequence arguments into owned core inputs,
// and of core results back into NumPy arrays.
//
// Every converter runs with the interpreter lock held, copies what it reads
// (so the core never sees memory another Python thread may change), and
// returns false with a Python error set. Errors name the argument: a value of
// the wrong Python type, a float32 array of the wrong dtype or dimension, an
// integer out of range.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fq::py {

// x: a 2-D C-contiguous float32 array, copied column by column on the
// calling thread alone or on the team; `n_rows` is its first dimension,
// which an array without columns has too.
enum class Threads : std::uint8_t { Calling, Team };
bool x_columns(PyObject* x, std::vector<std::vector<float>>& out, std::size_t& n_rows, Threads threads);

// A 1-D contiguous float32 array (y, weight, exposure), copied.
bool f32_vector(PyObject* o, const char* name, std::vector<float>& out);
// A sequence of str (a str itself is refused).
bool string_list(PyObject* o, const char* name, std::vector<std::string>& out);
// A sequence of non-negative int, each within uint32.
bool u32_list(PyObject* o, const char* name, std::vector<std::uint32_t>& out);
// A sequence of int, each within int64.
bool int_list(PyObject* o, const char* name, std::vector<std::int64_t>& out);
// A sequence of sequences of str.
bool string_columns(PyObject* o, const char* name, std::vector<std::vector<std::string>>& out);
// (Optional arguments go through `to_optional` of convert.h.)

// The arguments every method that reads new data takes: x and cat_x.
struct ServeArgs {
  std::vector<std::vector<float>> columns;
  std::size_t n_rows = 0;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
};
bool convert_serve_args(PyObject* x, PyObject* cat_x, ServeArgs& out);

// A new list of str.
PyObject* str_list(const std::vector<std::string>& values);
// A new list of int.
PyObject* uint_list(const std::vector<std::uint32_t>& values);

// A new 1-D float32 array that takes over `values` (no copy).
PyObject* array_from_vector(std::vector<float>&& values);

// `out` is None (or not given): a new array over `values`. Otherwise `out`
// must be a writable contiguous 1-D float32 array of values.size() elements;
// the values are copied into it and `out` itself is returned.
PyObject* deliver(PyObject* out, std::vector<float>&& values);

}  // namespace fq::py
