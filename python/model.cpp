/*
 * Defines the Python type _fen_quill._Model, which holds a shared pointer to an immutable
 * engine::Model. Each scoring method parses and converts its arguments with the lock held, bins
 * and scores with the lock released, then hands the predictions back to Python; the document and
 * explanation methods delegate to documents.h and explain.h. make_model_type must run before
 * wrap_model, since it sets the type object wrap_model uses.
 */
#include "python/model.h"

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/serialize/model_doc.h"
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

// Scoring threads share the model by reference count, never by copy.
using ModelObject = Owned<std::shared_ptr<const engine::Model>>;

// Null until make_model_type stores the created type here.
PyTypeObject* g_model_type = nullptr;


// `out`, when given, must at least be a 1-D float32 array; its writability,
// contiguity and length are checked once the predictions exist.
bool check_out_type(PyObject* out) {
  // Missing or None means the predictions go into a new array.
  if (out == nullptr || out == Py_None) return true;
  // Only dtype, native byte order and dimension count are checked here, before any work, so a
  // wrong kind of out fails fast.
  if (!PyArray_Check(out) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(out)) != NPY_FLOAT ||
      !PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(out)) ||
      PyArray_NDIM(reinterpret_cast<PyArrayObject*>(out)) != 1) {
    PyErr_Format(PyExc_TypeError, "argument 'out': expected a one-dimensional numpy.ndarray of dtype float32, got %s",
                 Py_TYPE(out)->tp_name);
    return false;
  }
  return true;
}

enum class Output : std::uint8_t { Raw, Response };

// Bins and scores with the interpreter lock released.
Result<std::vector<float>> score(const engine::Model& model, const ServeArgs& args, Output output) {
  // Binning runs first; a binning error returns before any scoring.
  FQ_ASSIGN_OR_RETURN(auto matrix, serve_matrix(model, args));
  if (output == Output::Response) return model.predict_binned(matrix);
  std::vector<float> raw;
  // A zero-filled buffer of one float per row is handed to score_trees; guard_alloc turns a failed
  // allocation into an error instead of an exception.
  FQ_TRY(guard_alloc("predict_raw output", [&] { raw.assign(matrix.n_rows, 0.0f); }));
  FQ_TRY(model.score_trees(matrix, std::nullopt, raw));
  return raw;
}

PyObject* scoring_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* function, Output output) {
  // given is filled in this order, so index 0 is x, 1 is out and 2 is cat_x.
  static constexpr const char* kNames[] = {"x", "out", "cat_x"};
  std::array<PyObject*, 3> given{};
  if (!parse_arguments(function, args, kwargs, kNames, given)) return nullptr;
  if (!require(given[0], function, "x", 1)) return nullptr;
  ServeArgs serve;
  // Everything that touches Python objects happens here, before the lock is released.
  if (!convert_serve_args(given[0], given[2], serve) || !check_out_type(given[1])) return nullptr;
  Result<std::vector<float>> result;
  {
    GilRelease unlocked;
    result = score(model_of(self), serve, output);
  }
  if (!result) return py_err(std::move(result).error());
  // given[1] is null or None when out was not given.
  return deliver(given[1], std::move(*result));
}

PyObject* model_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return scoring_method(self, args, kwargs, "predict", Output::Response);
}

PyObject* model_predict_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return scoring_method(self, args, kwargs, "predict_raw", Output::Raw);
}

PyObject* model_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"x", "cat_x"};
  std::array<PyObject*, 2> given{};
  if (!parse_arguments("predict_proba", args, kwargs, kNames, given)) return nullptr;
  if (!require(given[0], "predict_proba", "x", 1)) return nullptr;
  const engine::Model& model = model_of(self);
  // The link is checked before x is converted, so a non-logit model fails with TypeError whatever
  // x holds.
  if (model.link != loss::Link::Logit) {
    PyErr_SetString(PyExc_TypeError, "predict_proba is only available for logit-link models");
    return nullptr;
  }
  ServeArgs serve;
  if (!convert_serve_args(given[0], given[1], serve)) return nullptr;
  Result<std::vector<float>> p;
  {
    GilRelease unlocked;
    p = score(model, serve, Output::Response);
  }
  if (!p) return py_err(std::move(p).error());
  // One row per prediction with two columns; a p of 0.25 gives the row [0.75, 0.25].
  const npy_intp dims[2] = {static_cast<npy_intp>(p->size()), 2};
  PyObject* proba = PyArray_ZEROS(2, const_cast<npy_intp*>(dims), NPY_FLOAT, 0);
  if (proba == nullptr) {
    // A null array leaves NumPy's error pending, which becomes an InternalError prefixed with this
    // context.
    return internal_from_pending("could not allocate probability array: ", "numpy refused the array");
  }
  auto* out = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(proba)));
  // Column 0 holds the probability of the negative outcome and column 1 the model's response; the
  // C-ordered array lays each row's pair side by side.
  for (std::size_t i = 0; i < p->size(); ++i) {
    out[2 * i] = 1.0f - (*p)[i];
    out[2 * i + 1] = (*p)[i];
  }
  return proba;
}

PyObject* model_to_json(PyObject* self, PyObject* /*unused*/) {
  // Encoding runs with the lock released inside text_document; bytes_document below does the same
  // for the binary form.
  return text_document([&] { return serialize::model_to_json(model_of(self)); });
}

PyObject* model_to_bytes(PyObject* self, PyObject* /*unused*/) {
  return bytes_document([&] { return serialize::encode_model(model_of(self)); });
}

PyObject* model_from_json(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  // The decoded model is moved into a new _Model by wrap_model.
  return read_text_document(
      args, kwargs, [](const std::string& text) { return serialize::decode_doc_json(text); }, wrap_model);
}

PyObject* model_from_bytes(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  return read_bytes_document(
      args, kwargs, [](const std::vector<std::uint8_t>& bytes) { return serialize::decode_doc(bytes); }, wrap_model);
}

PyObject* get_n_features(PyObject* self, void* /*closure*/) {
  // The count comes from the model's grids, not from its feature names.
  return PyLong_FromSize_t(model_of(self).grids.size());
}

PyObject* get_feature_names(PyObject* self, void* /*closure*/) {
  return str_list(model_of(self).schema.feature_names);
}

PyObject* get_class_labels(PyObject* self, void* /*closure*/) {
  const auto& labels = model_of(self).schema.class_labels;
  // Models whose schema carries no class labels report None.
  if (!labels) Py_RETURN_NONE;
  return str_list(*labels);
}

constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

// Keyword-taking functions are cast through a plain function pointer to PyCFunction; each doc
// string opens with the "name($self, ...)\n--\n\n" form CPython reads as the text signature. The
// table ends with an all-null sentinel.
PyMethodDef kMethods[] = {
    {"predict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_predict)), kKw,
     "predict($self, x, out=None, cat_x=None)\n--\n\n"},
    {"predict_raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_predict_raw)), kKw,
     "predict_raw($self, x, out=None, cat_x=None)\n--\n\n"},
    {"predict_proba", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_predict_proba)), kKw,
     "predict_proba($self, x, cat_x=None)\n--\n\n"},
    {"to_json", model_to_json, METH_NOARGS, "to_json($self)\n--\n\n"},
    {"to_bytes", model_to_bytes, METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"tables", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_tables)), kKw,
     "tables($self, x, ref_measure=None, laplace=1.0, basis_json=None, cat_x=None, overflow=None)\n--\n\n"},
    {"explain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_explain)), kKw,
     "explain($self, x, ref_measure=None, laplace=1.0, cat_x=None, overflow=None)\n--\n\n"},
    {"explain_with_budget", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_explain_with_budget)),
     kKw,
     "explain_with_budget($self, x, max_table_cells, max_bank_cells, ref_measure=None, laplace=1.0, cat_x=None, "
     "overflow=None)\n--\n\n"
     "Like explain, with the table budget chosen by the caller: max_table_cells bounds one dense\n"
     "table, max_bank_cells all dense tables together (explain uses 2000000 and 32000000). The\n"
     "request is checked against explanation_size before the rows are binned."},
    {"tables_with_budget", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_tables_with_budget)),
     kKw,
     "tables_with_budget($self, x, max_table_cells, max_bank_cells, ref_measure=None, laplace=1.0, "
     "basis_json=None, cat_x=None, overflow=None)\n--\n\n"
     "Like tables, with the table budget chosen by the caller (see explain_with_budget)."},
    {"explanation_size", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_explanation_size)), kKw,
     "explanation_size($self, n_rows=0, max_table_cells=2000000, max_bank_cells=32000000, overflow=None)\n--\n\n"
     "What an explanation on n_rows reference rows would hold, computed from the model alone:\n"
     "a dict with budget_cells (the cells max_bank_cells is checked against), bank_cells (every\n"
     "dense table of the finished bank), largest_table, tables, factored, sparse, bytes (its\n"
     "peak memory without the rating export's text) and refusal (the budget error, or None)."},
    {"from_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_from_json)), kKw | METH_STATIC,
     "from_json(s)\n--\n\n"},
    {"from_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_from_bytes)),
     kKw | METH_STATIC, "from_bytes(bytes)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute is read-only: no setter is given.
PyGetSetDef kGetSet[] = {
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"feature_names", get_feature_names, nullptr, nullptr, nullptr},
    {"class_labels", get_class_labels, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Deallocation is left to Owned, which releases the held shared pointer.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ModelObject::dealloc)},
    {Py_tp_doc, const_cast<char*>("Low-level Python model wrapper.")},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// The basic size is that of the Owned object, with no variable-size items.
PyType_Spec kSpec = {
    "_fen_quill._Model",
    sizeof(ModelObject),
    0,
    kOwnedTypeFlags,
    kSlots,
};

}  // namespace

// self must be a _Model; the reference stays valid while self lives.
const engine::Model& model_of(PyObject* self) { return *ModelObject::of(self); }

PyObject* make_model_type(PyObject* module) { return ModelObject::make_type(module, &kSpec, &g_model_type); }

// The model is moved into shared storage, so the caller's model is left moved-from; a failed
// allocation becomes MemoryError.
PyObject* wrap_model(engine::Model&& model) {
  std::shared_ptr<const engine::Model> shared;
  try {
    shared = std::make_shared<const engine::Model>(std::move(model));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return ModelObject::wrap(g_model_type, std::move(shared));
}

}  // namespace fq::py
