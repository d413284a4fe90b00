#include "python/booster.h"

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/config.h"
#include "core/engine/early_stop.h"
#include "core/engine/options.h"
#include "core/engine/fit_entry.h"
#include "python/arrays.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/interrupt.h"
#include "python/model.h"
#include "python/multiclass_model.h"
#include "python/owned.h"
#include "python/py_ref.h"

namespace fq::py {
namespace {

// Immutable once built; every fit only reads it.
using BoosterObject = Owned<engine::BoosterSettings>;

constexpr std::size_t kParamCount = engine::kBoosterOptions.size();

constexpr std::array<const char*, kParamCount> kNames = [] {
  std::array<const char*, kParamCount> names{};
  for (std::size_t i = 0; i < kParamCount; ++i) names[i] = engine::kBoosterOptions[i].name.data();
  return names;
}();

// "_Booster(n_trees=1000, ...)\n--\n\nLow-level Python booster wrapper.": the
// text signature Python's inspection reads, then the docstring.
const std::string& booster_doc() {
  static const std::string doc = [] {
    std::string s = "_Booster(";
    for (std::size_t i = 0; i < kParamCount; ++i) {
      if (i > 0) s += ", ";
      s += engine::kBoosterOptions[i].name;
      s += '=';
      s += engine::kBoosterOptions[i].default_text;
    }
    return s + ")\n--\n\nLow-level Python booster wrapper.";
  }();
  return doc;
}

// One converter per core width; each names the parameter in its error.
bool convert_option(PyObject* o, const char* name, std::uint8_t& out) { return to_unsigned(o, name, out); }
bool convert_option(PyObject* o, const char* name, std::uint16_t& out) { return to_unsigned(o, name, out); }
bool convert_option(PyObject* o, const char* name, std::uint32_t& out) { return to_unsigned(o, name, out); }
bool convert_option(PyObject* o, const char* name, std::uint64_t& out) { return to_unsigned(o, name, out); }
bool convert_option(PyObject* o, const char* name, double& out) { return to_f64(o, name, out); }
bool convert_option(PyObject* o, const char* name, bool& out) { return to_bool(o, name, out); }
bool convert_option(PyObject* o, const char* name, std::string& out) { return to_text(o, name, out); }
template <class T>
bool convert_option(PyObject* o, const char* name, std::optional<T>& out) {
  return to_optional(o, name, out, [](PyObject* v, const char* n, T& x) { return convert_option(v, n, x); });
}

// Converts the given arguments over the defaults of `p`; false with a Python
// error naming the first argument that does not convert.
bool convert_params(const std::array<PyObject*, kParamCount>& a, engine::BoosterParams& p) {
  std::size_t i = 0;
  bool ok = true;
#define FQ_CONVERT_OPTION(name, kind, value, doc) \
  ok = ok && (a[i] == nullptr || convert_option(a[i], #name, p.name));      \
  ++i;
  FQ_BOOSTER_OPTIONS(FQ_CONVERT_OPTION)
#undef FQ_CONVERT_OPTION
  return ok;
}

PyObject* booster_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, kParamCount> given{};
  if (!parse_arguments("_Booster", args, kwargs, kNames, given)) return nullptr;
  engine::BoosterParams params;
  if (!convert_params(given, params)) return nullptr;
  Result<engine::BoosterSettings> settings = engine::build_booster_settings(params);
  if (!settings) return py_err(std::move(settings).error());
  return BoosterObject::wrap(type, std::move(*settings));
}

// x and cat_x: the numeric columns and the categorical ones, of which there
// must be at least one between them. cat_x is converted before it is
// counted, so a cat_x of the wrong form is refused as such.
bool convert_features(PyObject* x, PyObject* cat_x, std::vector<std::vector<float>>& columns,
                      std::optional<std::vector<std::vector<std::string>>>& cat_columns) {
  std::size_t n_rows = 0;  // a fit's rows are those of y
  if (!x_columns(x, columns, n_rows, Threads::Calling) || !to_optional(cat_x, "cat_x", cat_columns, string_columns)) return false;
  if (columns.empty() && (!cat_columns || cat_columns->empty())) {
    py_err(CoreError::invalid_input("x must contain at least one feature (numeric or categorical)"));
    return false;
  }
  return true;
}

// Runs `fit` (input) with the interpreter lock released, answering Ctrl-C
// and calling `on_iteration` (None or a callable, see `FitInterrupt`)
// through the driver's iteration hook and the waiting thread's poll, then
// raises the interrupt, or the fit's error, or returns `wrap` (model).
template <class Fit, class Wrap>
PyObject* fit_interruptibly(engine::FitInput& in, PyObject* on_iteration, const Fit& fit, const Wrap& wrap) {
  if (on_iteration == Py_None) on_iteration = nullptr;
  if (on_iteration != nullptr && PyCallable_Check(on_iteration) == 0) {
    PyErr_SetString(PyExc_TypeError, "on_iteration must be callable or None");
    return nullptr;
  }
  FitInterrupt interrupt(on_iteration);
  in.on_iteration = [&](const engine::IterationReport& r) { return interrupt.on_iteration(r); };
  in.poll = [&] { interrupt.poll(); };
  decltype(fit(std::move(in))) model;
  {
    GilRelease unlocked;
    model = fit(std::move(in));
  }
  if (interrupt.raise_if_interrupted()) return nullptr;
  if (!model) return py_err(std::move(model).error());
  return wrap(std::move(*model));
}

// The public fits keep their documented signatures; the package's
// `_observed` forms add `on_iteration` as the last argument, through the same
// code. The argument count of a form is its names' count.
constexpr std::size_t arguments_of(bool observed, std::size_t with_callback) {
  return observed ? with_callback : with_callback - 1;
}

// With the interpreter lock held: the argument forms and the copies of
// every array. The fit itself runs with the lock released.
template <bool kObserved>
PyObject* booster_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kFitNames[] = {"x",        "y",     "weight",      "exposure", "feature_names",
                                              "class_labels", "monotone", "cat_x", "on_iteration"};
  const char* const name = kObserved ? "_fit_observed" : "fit";
  std::array<PyObject*, 9> given{};
  const std::size_t n = arguments_of(kObserved, given.size());
  if (!parse_arguments(name, args, kwargs, std::span(kFitNames).first(n), std::span(given).first(n)) ||
      !require(given[0], name, "x", 1) || !require(given[1], name, "y", 2)) {
    return nullptr;
  }
  engine::FitInput in;
  if (!convert_features(given[0], given[7], in.columns, in.cat_x) || !f32_vector(given[1], "y", in.y) ||
      !to_optional(given[2], "weight", in.weight, f32_vector) ||
      !to_optional(given[3], "exposure", in.exposure, f32_vector) ||
      !to_optional(given[4], "feature_names", in.feature_names, string_list) ||
      !to_optional(given[5], "class_labels", in.class_labels, string_list) ||
      !to_optional(given[6], "monotone", in.monotone, int_list)) {
    return nullptr;
  }
  const engine::BoosterSettings& settings = BoosterObject::of(self);
  return fit_interruptibly(
      in, given[8] == nullptr ? Py_None : given[8],
      [&](engine::FitInput input) { return engine::fit_owned(settings, std::move(input)); }, wrap_model);
}

// The arguments are taken in the forms `fit` takes them.
template <bool kObserved>
PyObject* booster_fit_multiclass(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"x",        "y",     "n_classes",   "class_labels", "weight",
                                           "feature_names", "monotone", "cat_x", "on_iteration"};
  const char* const name = kObserved ? "_fit_multiclass_observed" : "fit_multiclass";
  std::array<PyObject*, 9> given{};
  const std::size_t n = arguments_of(kObserved, given.size());
  if (!parse_arguments(name, args, kwargs, std::span(kNames).first(n), std::span(given).first(n))) return nullptr;
  for (int i = 0; i < 4; ++i) {
    if (!require(given[static_cast<std::size_t>(i)], name, kNames[i], i + 1)) return nullptr;
  }
  engine::FitInput in;
  std::size_t n_classes = 0;
  std::vector<std::string> class_labels;
  if (!convert_features(given[0], given[7], in.columns, in.cat_x) || !f32_vector(given[1], "y", in.y) ||
      !to_optional(given[4], "weight", in.weight, f32_vector) || !to_unsigned(given[2], "n_classes", n_classes) ||
      !string_list(given[3], "class_labels", class_labels) ||
      !to_optional(given[5], "feature_names", in.feature_names, string_list) ||
      !to_optional(given[6], "monotone", in.monotone, int_list)) {
    return nullptr;
  }
  const engine::BoosterSettings& settings = BoosterObject::of(self);
  return fit_interruptibly(
      in, given[8] == nullptr ? Py_None : given[8],
      [&](engine::FitInput input) {
        return engine::fit_multiclass_owned(settings, std::move(input), n_classes, std::move(class_labels));
      },
      wrap_multiclass_model);
}

// The early-stopping rows of a fit, for a caller that scores other models on
// the very rows this booster's fits hold back: taken from the carve-out
// itself, so the two cannot drift apart.
PyObject* booster_validation_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* given = only_argument("validation_rows", args, kwargs, "n_rows");
  std::uint32_t n_rows = 0;
  if (given == nullptr || !to_unsigned(given, "n_rows", n_rows)) return nullptr;
  const engine::BoosterSettings& settings = BoosterObject::of(self);
  Result<engine::RowSplit> split =
      engine::carve_validation_rows(n_rows, settings.config.validation_fraction, settings.seed);
  if (!split) return py_err(std::move(split).error());
  if (!split->validation) Py_RETURN_NONE;
  return uint_list(*split->validation);
}

constexpr char kValidationRowsDoc[] =
    "validation_rows($self, n_rows)\n--\n\n"
    "The rows (ascending) that a fit of n_rows rows without bagging holds back for early stopping, given\n"
    "this booster's validation_fraction and seed, or None when validation_fraction is None.";

constexpr char kFitMulticlassDoc[] =
    "fit_multiclass($self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, "
    "cat_x=None)\n--\n\n"
    "Fit a native-softmax (multinomial) multiclass model. `y` holds integer class labels in\n"
    "`0..n_classes`; `class_labels` are the human-readable labels. Returns a `_MultiClassModel`.\n"
    "`self.objective` is ignored (softmax is implied); exposure is not applicable and is not\n"
    "accepted here.";

// (name, description) of every option in signature order, for the package's
// docstrings and command-line help, which must not restate the table.
PyObject* booster_option_docs(PyObject*, PyObject*) {
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(kParamCount)));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const engine::OptionInfo& o = engine::kBoosterOptions[i];
    PyObject* pair = Py_BuildValue("(s#s#)", o.name.data(), static_cast<Py_ssize_t>(o.name.size()), o.doc.data(),
                                   static_cast<Py_ssize_t>(o.doc.size()));
    if (pair == nullptr) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return out.release();
}

template <bool kObserved>
PyCFunction fit_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(booster_fit<kObserved>));
}

template <bool kObserved>
PyCFunction fit_multiclass_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(booster_fit_multiclass<kObserved>));
}

PyMethodDef kMethods[] = {
    {"fit", fit_method<false>(), METH_VARARGS | METH_KEYWORDS,
     "fit($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
     "cat_x=None)\n--\n\n"},
    {"fit_multiclass", fit_multiclass_method<false>(), METH_VARARGS | METH_KEYWORDS, kFitMulticlassDoc},
    {"_fit_observed", fit_method<true>(), METH_VARARGS | METH_KEYWORDS,
     "_fit_observed($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
     "cat_x=None, on_iteration=None)\n--\n\n"
     "`fit`, calling `on_iteration` (None or a callable) after every boosting iteration with (iteration,\n"
     "n_trees, validation deviance or None), the interpreter lock held for the call alone. An exception\n"
     "it raises stops the fit, as Ctrl-C does, and is raised."},
    {"_fit_multiclass_observed", fit_multiclass_method<true>(), METH_VARARGS | METH_KEYWORDS,
     "_fit_multiclass_observed($self, x, y, n_classes, class_labels, weight=None, feature_names=None, "
     "monotone=None, cat_x=None, on_iteration=None)\n--\n\n"
     "`fit_multiclass` with `on_iteration`, as `_fit_observed`."},
    {"_option_docs", booster_option_docs, METH_NOARGS | METH_STATIC,
     "_option_docs()\n--\n\nThe (name, description) of every constructor option, in signature order."},
    {"validation_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(booster_validation_rows)),
     METH_VARARGS | METH_KEYWORDS, kValidationRowsDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(booster_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(BoosterObject::dealloc)},
    {Py_tp_doc, nullptr},  // set from the option table when the type is made
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "_fen_quill._Booster",
    sizeof(BoosterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

PyObject* make_booster_type(PyObject* module) {
  for (PyType_Slot& slot : kSlots) {
    if (slot.slot == Py_tp_doc) slot.pfunc = const_cast<char*>(booster_doc().c_str());
  }
  return PyType_FromModuleAndSpec(module, &kSpec, nullptr);
}

}  // namespace fq::py
