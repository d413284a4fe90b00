// The document methods every model class has: `to_json` and `to_bytes`
// write the model with the interpreter lock released, the static
// `from_json(s)` and `from_bytes(bytes)` copy their one argument, read it
// with the lock released and wrap the model in a new object. Only the
// encoders, decoders and wrapper differ between classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace fq::py {

// str of `encode`() -> Result<std::string>.
template <class Encode>
PyObject* text_document(const Encode& encode) {
  Result<std::string> text;
  {
    GilRelease unlocked;
    text = encode();
  }
  if (!text) return py_err(std::move(text).error());
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

// bytes of `encode`() -> Result<std::vector<std::uint8_t>>.
template <class Encode>
PyObject* bytes_document(const Encode& encode) {
  Result<std::vector<std::uint8_t>> bytes;
  {
    GilRelease unlocked;
    bytes = encode();
  }
  if (!bytes) return py_err(std::move(bytes).error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

namespace detail {

// `function`(`name`): the one argument converted into an `Input` by
// `convert`, then `wrap`(`decode`(input)).
template <class Input, class Convert, class Decode, class Wrap>
PyObject* read_document(PyObject* args, PyObject* kwargs, const char* function, const char* name,
                        const Convert& convert, const Decode& decode, const Wrap& wrap) {
  PyObject* given = only_argument(function, args, kwargs, name);
  Input input;
  if (given == nullptr || !convert(given, name, input)) return nullptr;
  decltype(decode(input)) model;
  {
    GilRelease unlocked;
    model = decode(input);
  }
  if (!model) return py_err(std::move(model).error());
  return wrap(std::move(*model));
}

}  // namespace detail

// from_json(s): `wrap`(`decode`(text)).
template <class Decode, class Wrap>
PyObject* read_text_document(PyObject* args, PyObject* kwargs, const Decode& decode, const Wrap& wrap) {
  return detail::read_document<std::string>(args, kwargs, "from_json", "s", document_text, decode, wrap);
}

// from_bytes(bytes): `wrap`(`decode`(a copy of the bytes)).
template <class Decode, class Wrap>
PyObject* read_bytes_document(PyObject* args, PyObject* kwargs, const Decode& decode, const Wrap& wrap) {
  return detail::read_document<std::vector<std::uint8_t>>(args, kwargs, "from_bytes", "bytes", to_bytes, decode,
                                                          wrap);
}

}  // namespace fq::py
