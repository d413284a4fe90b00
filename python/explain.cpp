#include "python/explain.h"

#include <algorithm>
#include <array>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/serve.h"
#include "core/explain/explain.h"
#include "core/explain/estimate.h"
#include "core/explain/explain_args.h"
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

// The same as rating-table text in pieces; only the text remains.
Result<std::vector<std::string>> rating_tables_json(const engine::Model& model, const data::BinnedMatrix& reference,
                                                    const ExplainArgs& a) {
  FQ_ASSIGN_OR_RETURN(const serialize::RatingExport doc, rating_export_of(model, reference, a));
  // The document of a large bank runs to gigabytes of text.
  return guard_alloc("rating export", [&]() -> Result<std::vector<std::string>> {
    return serialize::rating_export_pieces(doc);
  });
}

bool all_ascii(const std::vector<std::string>& pieces) {
  for (const std::string& p : pieces) {
    if (std::any_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
  }
  return true;
}

// A str of the concatenated pieces, each emptied once copied: an ASCII text
// is written straight into the new str's buffer (no joined copy beside it);
// any other is joined and decoded as UTF-8.
PyObject* str_of_pieces(std::vector<std::string>& pieces, bool ascii) {
  std::size_t total = 0;
  for (const std::string& p : pieces) total += p.size();
  if (!ascii) {
    Result<std::string> joined = serialize::join_pieces(pieces);
    if (!joined) return py_err(std::move(joined).error());
    return PyUnicode_DecodeUTF8(joined->data(), static_cast<Py_ssize_t>(joined->size()), nullptr);
  }
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(total), 127);
  if (out == nullptr) return nullptr;
  // Nothing else holds the new str yet, so its buffer is filled on the team
  // with the interpreter lock released.
  Status copied;
  {
    GilRelease unlocked;
    copied = serialize::copy_pieces(pieces, static_cast<char*>(PyUnicode_DATA(out)));
  }
  if (!copied) {
    Py_DECREF(out);
    return py_err(std::move(copied).error());
  }
  return out;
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
  bool ascii = true;
  Result<std::vector<std::string>> text = without_lock([&]() -> Result<std::vector<std::string>> {
    if (form.budgeted) FQ_TRY(check_estimate(model, a));
    FQ_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_matrix(model, a.serve));
    FQ_ASSIGN_OR_RETURN(std::vector<std::string> pieces, rating_tables_json(model, matrix, a));
    ascii = all_ascii(pieces);
    return pieces;
  });
  if (!text) return py_err(std::move(text).error());
  return str_of_pieces(*text, ascii);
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
  bool ascii = true;
  Result<std::vector<std::string>> text = without_lock([&]() -> Result<std::vector<std::string>> {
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
    FQ_ASSIGN_OR_RETURN(std::vector<std::string> pieces, serialize::rating_exports_by_label_pieces(exports));
    ascii = all_ascii(pieces);
    return pieces;
  });
  if (!text) return py_err(std::move(text).error());
  return str_of_pieces(*text, ascii);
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
