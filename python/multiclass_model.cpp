/*
 * Exposes a fitted `engine::MultiClassModel` to Python as `_MultiClassModel`, an `Owned` object
 * holding a heap `shared_ptr` to the const model. The scoring methods copy that pointer, parse and
 * convert their arguments with the interpreter lock held, then release the lock to bin the rows
 * with class 0's model and score every class. The flat row-major result is reshaped into an
 * (n_rows, K) NumPy array. Serialisation, table export and the read-only attributes call straight
 * into the core. New instances come from `wrap_multiclass_model`, which works only after
 * `make_multiclass_model_type` has stored the class at import.
 */
#include "python/multiclass_model.h"

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/serialize/multiclass_doc.h"
#include "python/arrays.h"
#include "python/convert.h"
#include "python/documents.h"
#include "python/errors.h"
#include "python/explain.h"
#include "python/numpy_api.h"
#include "python/owned.h"
#include "python/py_ref.h"

namespace fq::py {
namespace {

using MultiClassObject = Owned<std::shared_ptr<const engine::MultiClassModel>>;

// Set by `make_multiclass_model_type`, which also keeps a reference to the class. Until then it is
// null, and `wrap` raises RuntimeError.
PyTypeObject* g_multiclass_type = nullptr;

// Dereferences the `shared_ptr` held by the object, so the returned reference is valid as long as
// `self` is alive.
const engine::MultiClassModel& multiclass_of(PyObject* self) { return *MultiClassObject::of(self); }

enum class Output : std::uint8_t { Raw, Proba };

// Bins with class 0's model and scores, with the interpreter lock released.
Result<std::vector<float>> score(const engine::MultiClassModel& model, const ServeArgs& args, Output output) {
  // Guards the `classes[0]` access below. A model with no classes is reported as an internal
  // error, not as a crash.
  if (model.classes.empty()) return fail(CoreError::internal("multiclass model has no classes"));
  FQ_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_matrix(model.classes[0], args));
  return output == Output::Raw ? model.predict_raw(matrix) : model.predict_proba(matrix);
}

// The row-major values as an (n_rows, K) array that owns them.
PyObject* class_array(std::vector<float>&& values, std::size_t n_classes) {
  const auto k = static_cast<npy_intp>(n_classes);
  // Zero rows give a (0, K) zero array directly instead of reshaping an empty buffer.
  if (values.empty()) {
    npy_intp dims[2] = {0, k};
    return PyArray_ZEROS(2, dims, NPY_FLOAT, 0);
  }
  // The row count is the flat size divided by K. For example, 12 values with K = 4 give shape (3,
  // 4).
  npy_intp dims[2] = {static_cast<npy_intp>(values.size() / n_classes), k};
  PyRef flat = PyRef::steal(array_from_vector(std::move(values)));
  if (!flat) return nullptr;
  PyArray_Dims shape = {dims, 2};
  // The reshaped array is a view whose base is `flat`, so dropping `flat`'s reference at return
  // leaves the data owned by the view.
  PyObject* shaped = PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_CORDER);
  if (shaped == nullptr) return internal_from_pending("could not reshape multiclass array: ", "reshape failed");
  return shaped;
}

// Shared body of `predict_raw` and `predict_proba`. `function` names the method in argument
// errors.
PyObject* scoring_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* function, Output output) {
  static constexpr const char* kNames[] = {"x", "cat_x"};
  std::array<PyObject*, 2> given{};
  // Only `x` (position 1) is required. `cat_x` stays null when it is not given.
  if (!parse_arguments(function, args, kwargs, kNames, given) || !require(given[0], function, "x", 1)) {
    return nullptr;
  }
  ServeArgs serve;
  // Conversion reads Python objects, so it must finish before the lock is released.
  if (!convert_serve_args(given[0], given[1], serve)) return nullptr;
  // Copying the `shared_ptr` keeps the model alive while the lock is released, even if another
  // thread drops the Python object meanwhile.
  const std::shared_ptr<const engine::MultiClassModel> model = MultiClassObject::of(self);
  Result<std::vector<float>> values;
  {
    // Inside this scope no Python object may be touched. `serve` and `model` are plain core data.
    GilRelease unlocked;
    values = score(*model, serve, output);
  }
  // The core error is turned into a Python exception only after the lock is taken back.
  if (!values) return py_err(std::move(values).error());
  return class_array(std::move(*values), model->classes.size());
}

PyObject* multiclass_predict_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return scoring_method(self, args, kwargs, "predict_raw", Output::Raw);
}

PyObject* multiclass_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
  return scoring_method(self, args, kwargs, "predict_proba", Output::Proba);
}

PyObject* multiclass_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
  return tables_by_class(multiclass_of(self), args, kwargs);
}

PyObject* multiclass_to_json(PyObject* self, PyObject* /*unused*/) {
  return text_document([&] { return serialize::encode_multiclass_json(multiclass_of(self)); });
}

PyObject* multiclass_to_bytes(PyObject* self, PyObject* /*unused*/) {
  return bytes_document([&] { return serialize::encode_multiclass(multiclass_of(self)); });
}

// The class argument is ignored. The result is always a `_MultiClassModel` built by
// `wrap_multiclass_model` from the decoded model.
PyObject* multiclass_from_json(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  return read_text_document(
      args, kwargs, [](const std::string& text) { return serialize::decode_multiclass_json(text); },
      wrap_multiclass_model);
}

PyObject* multiclass_from_bytes(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  return read_bytes_document(
      args, kwargs, [](const std::vector<std::uint8_t>& bytes) { return serialize::decode_multiclass(bytes); },
      wrap_multiclass_model);
}

PyObject* get_n_classes(PyObject* self, void* /*closure*/) {
  return PyLong_FromSize_t(multiclass_of(self).classes.size());
}

PyObject* get_n_features(PyObject* self, void* /*closure*/) {
  const engine::MultiClassModel& m = multiclass_of(self);
  // Every class reads the same axes, so class 0's grid count is the feature count. With no classes
  // it reports 0.
  return PyLong_FromSize_t(m.classes.empty() ? 0 : m.classes[0].grids.size());
}

PyObject* get_class_labels(PyObject* self, void* /*closure*/) {
  return str_list(multiclass_of(self).class_labels);
}

PyObject* get_feature_names(PyObject* self, void* /*closure*/) {
  const engine::MultiClassModel& m = multiclass_of(self);
  // Names come from class 0's schema. With no classes the result is an empty list.
  return str_list(m.classes.empty() ? std::vector<std::string>{} : m.classes[0].schema.feature_names);
}

constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"predict_raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(multiclass_predict_raw)), kKw,
     "predict_raw($self, x, cat_x=None)\n--\n\n"
     "Raw class scores (logits) as a float32 array of shape (n_rows, n_classes)."},
    {"predict_proba", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(multiclass_predict_proba)), kKw,
     "predict_proba($self, x, cat_x=None)\n--\n\n"
     "Class probabilities (the softmax of each row's logits) as a float32 array of shape\n"
     "(n_rows, n_classes)."},
    {"tables", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(multiclass_tables)), kKw,
     "tables($self, x, ref_measure=None, laplace=1.0, basis_json=None, cat_x=None, overflow=None)\n--\n\n"
     "Per-class rating tables as a JSON object keyed by class label (each value the per-class\n"
     "[`Model`]'s rating export). Every per-class logit decomposes exactly (\u00a7 exactness per class)."},
    {"to_json", multiclass_to_json, METH_NOARGS, "to_json($self)\n--\n\n"},
    {"to_bytes", multiclass_to_bytes, METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"from_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(multiclass_from_json)),
     kKw | METH_STATIC, "from_json(s)\n--\n\n"},
    {"from_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(multiclass_from_bytes)),
     kKw | METH_STATIC, "from_bytes(bytes)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Getters only, so each attribute is read-only.
PyGetSetDef kGetSet[] = {
    {"n_classes", get_n_classes, nullptr, nullptr, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"class_labels", get_class_labels, nullptr, nullptr, nullptr},
    {"feature_names", get_feature_names, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(MultiClassObject::dealloc)},
    {Py_tp_doc, const_cast<char*>("Low-level Python native-softmax multiclass model wrapper (`K` per-class exact "
                                  "logits).")},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "_fen_quill._MultiClassModel",
    sizeof(MultiClassObject),
    0,
    kOwnedTypeFlags,
    kSlots,
};

}  // namespace

PyObject* make_multiclass_model_type(PyObject* module) {
  return MultiClassObject::make_type(module, &kSpec, &g_multiclass_type);
}

// The model is moved into a `shared_ptr` here, then `Owned::wrap` moves that pointer into its own
// heap slot. Allocation failure at either step becomes MemoryError.
PyObject* wrap_multiclass_model(engine::MultiClassModel&& model) {
  std::shared_ptr<const engine::MultiClassModel> shared;
  try {
    shared = std::make_shared<const engine::MultiClassModel>(std::move(model));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return MultiClassObject::wrap(g_multiclass_type, std::move(shared));
}

}  // namespace fq::py
