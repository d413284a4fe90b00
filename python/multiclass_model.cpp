#include "python/multiclass_model.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "python/convert.h"
#include "python/errors.h"

namespace fq::py {
namespace {

constexpr const char* kNotSupported = "multiclass documents are not supported by this build";

PyObject* multiclass_from_json(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  PyObject* s = only_argument("from_json", args, kwargs, "s");
  std::string text;
  if (s == nullptr || !document_text(s, "s", text)) return nullptr;
  return py_err(CoreError::serialization(kNotSupported));
}

// The magic prefix is checked all the same, so a single-output document
// given here is named for what it is.
PyObject* multiclass_from_bytes(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<std::uint8_t, 4> kMagic = {'F', 'Q', 'M', 'C'};
  PyObject* b = only_argument("from_bytes", args, kwargs, "bytes");
  std::vector<std::uint8_t> bytes;
  if (b == nullptr || !to_bytes(b, "bytes", bytes)) return nullptr;
  if (bytes.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return py_err(CoreError::serialization("not a fen-quill multiclass model (missing magic prefix)"));
  }
  return py_err(CoreError::serialization(kNotSupported));
}

constexpr int kStatic = METH_VARARGS | METH_KEYWORDS | METH_STATIC;

PyMethodDef kMethods[] = {
    {"from_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(multiclass_from_json)), kStatic,
     "from_json(s)\n--\n\n"},
    {"from_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(multiclass_from_bytes)), kStatic,
     "from_bytes(bytes)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kMultiClassSlots[] = {
    {Py_tp_doc, const_cast<char*>("Low-level Python native-softmax multiclass model wrapper (`K` per-class exact "
                                  "logits).")},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Spec kMultiClassSpec = {"_fen_quill._MultiClassModel", sizeof(PyObject), 0, kFlags, kMultiClassSlots};

}  // namespace

PyObject* make_multiclass_model_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &kMultiClassSpec, nullptr);
}

}  // namespace fq::py
