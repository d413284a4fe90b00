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
// through the driver's iteration hook and the waiting thread's poll, then
// raises the interrupt, or the fit's error, or returns `wrap` (model).
template <class Fit, class Wrap>
PyObject* fit_interruptibly(engine::FitInput& in, const Fit& fit, const Wrap& wrap) {
  FitInterrupt interrupt;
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

// With the interpreter lock held: the argument forms and the copies of
// every array. The fit itself runs with the lock released.
PyObject* booster_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kFitNames[] = {"x",           "y",            "weight",   "exposure",
                                              "feature_names", "class_labels", "monotone", "cat_x"};
  std::array<PyObject*, 8> given{};
  if (!parse_arguments("fit", args, kwargs, kFitNames, given) || !require(given[0], "fit", "x", 1) ||
      !require(given[1], "fit", "y", 2)) {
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
      in, [&](engine::FitInput input) { return engine::fit_owned(settings, std::move(input)); }, wrap_model);
}

// The arguments are taken in the forms `fit` takes them.
PyObject* booster_fit_multiclass(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"x",      "y",             "n_classes", "class_labels",
                                           "weight", "feature_names", "monotone",  "cat_x"};
  std::array<PyObject*, 8> given{};
  if (!parse_arguments("fit_multiclass", args, kwargs, kNames, given)) return nullptr;
  for (int i = 0; i < 4; ++i) {
    if (!require(given[static_cast<std::size_t>(i)], "fit_multiclass", kNames[i], i + 1)) return nullptr;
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
      in,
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

PyMethodDef kMethods[] = {
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(booster_fit)), METH_VARARGS | METH_KEYWORDS,
     "fit($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
     "cat_x=None)\n--\n\n"},
    {"fit_multiclass", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(booster_fit_multiclass)),
     METH_VARARGS | METH_KEYWORDS, kFitMulticlassDoc},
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
