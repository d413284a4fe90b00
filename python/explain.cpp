#include "python/explain.h"

#include <algorithm>
#include <array>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/serve.h"
#include "core/explain/explain.h"
#include "core/explain/estimate.h"
#include "core/explain/explain_args.h"
#include "core/parallel.h"
#include "core/serialize/json_writer.h"
#include "core/serialize/rating_export.h"
#include "python/arrays.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/model.h"
#include "python/py_ref.h"
#include "python/table_bank.h"

namespace fq::py {
namespace {

// The arguments both methods share, converted and parsed.
struct ExplainArgs {
  ServeArgs serve;
  explain::RefMeasure measure;
  explain::ExplainBudget budget;
  std::optional<serialize::RatingBasis> basis;  // tables only
};

// x, ref_measure, laplace, (basis_json,) cat_x, overflow: read in the order
// that fixes which error a caller sees first.
bool read_explain_args(PyObject* x, PyObject* ref_measure, PyObject* laplace, PyObject* basis_json, bool with_basis,
                       PyObject* cat_x, PyObject* overflow, ExplainArgs& out) {
  std::optional<std::string> measure_text, basis_text, overflow_text;
  double laplace_value = 1.0;
  if (!x_columns(x, out.serve.columns, out.serve.n_rows, Threads::Team) ||
      !to_optional(ref_measure, "ref_measure", measure_text, to_text) ||
      (laplace != nullptr && !to_f64(laplace, "laplace", laplace_value)) ||
      (with_basis && !to_optional(basis_json, "basis_json", basis_text, to_text)) ||
      !to_optional(cat_x, "cat_x", out.serve.cat_x, string_columns) ||
      !to_optional(overflow, "overflow", overflow_text, to_text)) {
    return false;
  }
  // The parse failures, in the order a caller must see them.
  Status parsed = [&]() -> Status {
    FQ_ASSIGN_OR_RETURN(out.measure, explain::parse_ref_measure(measure_text, static_cast<float>(laplace_value), laplace_value));
    FQ_ASSIGN_OR_RETURN(out.basis, serialize::parse_rating_basis(basis_text));
    FQ_ASSIGN_OR_RETURN(out.budget, explain::parse_table_budget(overflow_text));
    return {};
  }();
  if (!parsed) {
    py_err(std::move(parsed).error());
    return false;
  }
  return true;
}

// Runs `work` with the interpreter lock released. Binning and explanation
// size their buffers by the data and the model; an allocation that fails
// there becomes an error instead of an exception through the C API.
template <class Work>
auto without_lock(const Work& work) -> decltype(work()) {
  GilRelease unlocked;
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return fail(CoreError::internal("explanation allocation failed"));
  }
}

// The explanation of `model` on `reference`, exported with the basis. The
// bank is gone when this returns.
Result<serialize::RatingExport> rating_export_of(const engine::Model& model, const data::BinnedMatrix& reference,
                                                 const ExplainArgs& a) {
  FQ_ASSIGN_OR_RETURN(const explain::TableBank bank,
                      explain::explain_with_budget(model, reference, a.measure, a.budget));
  return guard_alloc("rating export", [&]() -> Result<serialize::RatingExport> {
    return serialize::to_rating_export(bank, model.link, model.mode, model.schema, a.basis);
  });
}

// The text of an export, written straight into a Python str as it is
// formatted. The str is made (and regrown) with the interpreter lock taken
// back for the moment, as a 1-byte ASCII str with room for the estimate;
// pages never written are never touched, and the str is cut to the text's
// length at the end (which shrinks it in place). Formatting and copying run
// without the lock: nothing else holds the str yet.
class StrSink final : public serialize::TextSink {
 public:
  StrSink() = default;
  StrSink(const StrSink&) = delete;
  StrSink& operator=(const StrSink&) = delete;
  ~StrSink() override { Py_XDECREF(str_); }  // with the lock held, after the work

  void expect(std::size_t bytes) override {
    if (size_ + bytes <= capacity_) return;
    // Without the room now, `append` grows the str as the text comes.
    (void)regrow(size_ + bytes);
  }

  Result<char*> append(std::size_t n) override {
    if (size_ + n > capacity_) FQ_TRY(regrow(std::max(size_ + n, 2 * capacity_)));
    char* at = static_cast<char*>(PyUnicode_DATA(str_)) + size_;
    size_ += n;
    return at;
  }

  // The str of the text; its buffer may hold any byte until here, so a text
  // that is not ASCII (a feature name or label) is decoded as UTF-8 into a
  // new str instead. Called with the lock held.
  PyObject* take() {
    if (str_ == nullptr) return PyUnicode_FromStringAndSize("", 0);
    const char* text = static_cast<const char*>(PyUnicode_DATA(str_));
    if (!ascii(text)) return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size_), nullptr);
    if (PyUnicode_Resize(&str_, static_cast<Py_ssize_t>(size_)) < 0) return nullptr;
    return std::exchange(str_, nullptr);
  }

 private:
  Status regrow(std::size_t capacity) {
    PyGILState_STATE state = PyGILState_Ensure();
    bool made = true;
    if (str_ == nullptr) {
      str_ = PyUnicode_New(static_cast<Py_ssize_t>(capacity), 127);
      made = str_ != nullptr;
    } else {
      made = PyUnicode_Resize(&str_, static_cast<Py_ssize_t>(capacity)) == 0;
    }
    if (made) capacity_ = capacity;
    PyErr_Clear();
    PyGILState_Release(state);
    if (!made) return fail(CoreError::internal("rating export allocation failed"));
    return {};
  }

  // Whether the text is all ASCII, read on the team in fixed chunks.
  bool ascii(const char* text) const {
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::vector<unsigned char> high(par::chunk_count(size_, kChunk), 0);
    GilRelease unlocked;
    (void)par::for_each(high.size(), [&](std::size_t c) -> Status {
      const std::size_t end = std::min(size_, (c + 1) * kChunk);
      unsigned char bits = 0;
      for (std::size_t i = c * kChunk; i < end; ++i) bits |= static_cast<unsigned char>(text[i]);
      high[c] = bits & 0x80;
      return {};
    });
    return std::none_of(high.begin(), high.end(), [](unsigned char b) { return b != 0; });
  }

  PyObject* str_ = nullptr;
  std::size_t size_ = 0;      // bytes of text written
  std::size_t capacity_ = 0;  // the str's length until `take`
};

// The text of the export, or of the exports by class label, as a str:
// `write` runs without the lock and writes into the sink.
template <class Write>
PyObject* text_as_str(const Write& write) {
  StrSink sink;
  Status written = without_lock([&] { return write(sink); });
  if (!written) return py_err(std::move(written).error());
  return sink.take();
}

}  // namespace

Result<data::BinnedMatrix> serve_matrix(const engine::Model& model, const ServeArgs& args) {
  return engine::serve_binned_for_model(model, args.columns, args.n_rows, args.cat_x);
}

namespace {

// What a caller asks of an explanation: the bank itself, or its rating
// export as text; at the fixed budget, or at one it chooses.
enum class Output : std::uint8_t { Bank, Tables };

struct EntryForm {
  const char* name;
  Output output;
  bool budgeted;  // max_table_cells and max_bank_cells follow x
};

// The argument names of a form, in signature order.
std::vector<const char*> names_of(const EntryForm& form) {
  std::vector<const char*> names{"x"};
  if (form.budgeted) {
    names.push_back("max_table_cells");
    names.push_back("max_bank_cells");
  }
  names.insert(names.end(), {"ref_measure", "laplace"});
  if (form.output == Output::Tables) names.push_back("basis_json");
  names.insert(names.end(), {"cat_x", "overflow"});
  return names;
}

// A budget the caller chose is checked against the estimate before the
// reference rows are binned, so a request too large to hold fails with
// what it would need before anything large is allocated.
Status check_estimate(const engine::Model& model, const ExplainArgs& a) {
  FQ_ASSIGN_OR_RETURN(const explain::ExplainEstimate e,
                      explain::estimate_explanation(model, a.budget, a.serve.n_rows));
  if (e.refusal) return fail(std::move(*e.refusal));
  return {};
}

// The arguments of a call in `form`, converted and parsed; false with a
// Python error set.
bool read_entry_args(PyObject* args, PyObject* kwargs, const EntryForm& form, ExplainArgs& a) {
  const std::vector<const char*> names = names_of(form);
  std::vector<PyObject*> given(names.size(), nullptr);
  if (!parse_arguments(form.name, args, kwargs, names, given) || !require(given[0], form.name, "x", 1)) {
    return false;
  }
  std::size_t at = 1;
  std::uint64_t max_table_cells = 0, max_bank_cells = 0;
  if (form.budgeted) {
    if (!require(given[1], form.name, "max_table_cells", 2) || !require(given[2], form.name, "max_bank_cells", 3) ||
        !to_unsigned(given[1], "max_table_cells", max_table_cells) ||
        !to_unsigned(given[2], "max_bank_cells", max_bank_cells)) {
      return false;
    }
    at = 3;
  }
  const bool tables = form.output == Output::Tables;
  PyObject* basis = tables ? given[at + 2] : nullptr;
  const std::size_t tail = at + (tables ? 3 : 2);
  if (!read_explain_args(given[0], given[at], given[at + 1], basis, tables, given[tail], given[tail + 1], a)) {
    return false;
  }
  if (form.budgeted) {
    a.budget.max_table_cells = max_table_cells;
    a.budget.max_bank_cells = max_bank_cells;
  }
  return true;
}

PyObject* explain_entry(PyObject* self, PyObject* args, PyObject* kwargs, const EntryForm& form) {
  ExplainArgs a;
  if (!read_entry_args(args, kwargs, form, a)) return nullptr;
  const engine::Model& model = model_of(self);
  if (form.output == Output::Bank) {
    Result<explain::TableBank> bank = without_lock([&]() -> Result<explain::TableBank> {
      if (form.budgeted) FQ_TRY(check_estimate(model, a));
      FQ_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_matrix(model, a.serve));
      return explain::explain_with_budget(model, matrix, a.measure, a.budget);
    });
    if (!bank) return py_err(std::move(bank).error());
    return wrap_table_bank(std::move(*bank));
  }
  return text_as_str([&](serialize::TextSink& sink) -> Status {
    if (form.budgeted) FQ_TRY(check_estimate(model, a));
    FQ_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_matrix(model, a.serve));
    FQ_ASSIGN_OR_RETURN(const serialize::RatingExport doc, rating_export_of(model, matrix, a));
    return serialize::write_rating_export_text(doc, sink);
  });
}

}  // namespace

PyObject* model_explain(PyObject* self, PyObject* args, PyObject* kwargs) {
  return explain_entry(self, args, kwargs, EntryForm{"explain", Output::Bank, false});
}

PyObject* model_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
  return explain_entry(self, args, kwargs, EntryForm{"tables", Output::Tables, false});
}

PyObject* model_explain_with_budget(PyObject* self, PyObject* args, PyObject* kwargs) {
  return explain_entry(self, args, kwargs, EntryForm{"explain_with_budget", Output::Bank, true});
}

PyObject* model_tables_with_budget(PyObject* self, PyObject* args, PyObject* kwargs) {
  return explain_entry(self, args, kwargs, EntryForm{"tables_with_budget", Output::Tables, true});
}

PyObject* tables_by_class(const engine::MultiClassModel& model, PyObject* args, PyObject* kwargs) {
  ExplainArgs a;
  if (!read_entry_args(args, kwargs, EntryForm{"tables", Output::Tables, false}, a)) return nullptr;
  return text_as_str([&](serialize::TextSink& sink) -> Status {
    if (model.classes.empty()) return fail(CoreError::internal("multiclass model has no classes"));
    if (model.class_labels.size() != model.classes.size()) {
      return fail(CoreError::internal("multiclass class labels escaped"));
    }
    // Every class model reads the axes of class 0, so one binning serves all.
    FQ_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_matrix(model.classes[0], a.serve));
    std::map<std::string, serialize::RatingExport> exports;
    for (std::size_t k = 0; k < model.classes.size(); ++k) {
      FQ_ASSIGN_OR_RETURN(serialize::RatingExport doc, rating_export_of(model.classes[k], matrix, a));
      FQ_TRY(guard_alloc("multiclass tables",
                         [&] { exports.insert_or_assign(model.class_labels[k], std::move(doc)); }));
    }
    return serialize::write_rating_exports_by_label(exports, sink);
  });
}

PyObject* model_explanation_size(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"n_rows", "max_table_cells", "max_bank_cells", "overflow"};
  std::array<PyObject*, 4> given{};
  if (!parse_arguments("explanation_size", args, kwargs, kNames, given)) return nullptr;
  std::uint64_t n_rows = 0;
  std::optional<std::string> overflow;
  explain::ExplainBudget budget;
  if ((given[0] != nullptr && !to_unsigned(given[0], "n_rows", n_rows)) ||
      (given[1] != nullptr && !to_unsigned(given[1], "max_table_cells", budget.max_table_cells)) ||
      (given[2] != nullptr && !to_unsigned(given[2], "max_bank_cells", budget.max_bank_cells)) ||
      !to_optional(given[3], "overflow", overflow, to_text)) {
    return nullptr;
  }
  Result<explain::ExplainBudget> parsed = explain::parse_table_budget(overflow);
  if (!parsed) return py_err(std::move(parsed).error());
  budget.overflow = parsed->overflow;
  const engine::Model& model = model_of(self);
  Result<explain::ExplainEstimate> e;
  {
    GilRelease unlocked;
    e = explain::estimate_explanation(model, budget, n_rows);
  }
  if (!e) return py_err(std::move(e).error());
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"budget_cells", e->budget_cells}, {"bank_cells", e->bank_cells}, {"largest_table", e->largest_table},
      {"tables", e->tables},             {"factored", e->factored},     {"sparse", e->sparse},
      {"bytes", e->bytes},
  };
  for (const auto& [key, value] : counts) {
    PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!v || PyDict_SetItemString(out.get(), key, v.get()) < 0) return nullptr;
  }
  PyRef refusal = e->refusal ? PyRef::steal(PyUnicode_FromString(e->refusal->render().c_str()))
                             : PyRef::borrow(Py_None);
  if (!refusal || PyDict_SetItemString(out.get(), "refusal", refusal.get()) < 0) return nullptr;
  return out.release();
}

}  // namespace fq::py
