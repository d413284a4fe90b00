#include "python/explain.h"

#include <array>
#include <new>
#include <optional>
#include <string>

#include "core/engine/serve.h"
#include "core/explain/explain.h"
#include "core/explain/explain_args.h"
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

// The explanation of `model` on `reference`, exported with the basis as
// rating-table text.
Result<std::string> rating_tables_json(const engine::Model& model, const data::BinnedMatrix& reference,
                                       const ExplainArgs& a) {
  FQ_ASSIGN_OR_RETURN(const explain::TableBank bank,
                      explain::explain_with_budget(model, reference, a.measure, a.budget));
  // The document of a large bank runs to gigabytes of text.
  return guard_alloc("rating export", [&]() -> Result<std::string> {
    FQ_ASSIGN_OR_RETURN(const serialize::RatingExport doc,
                        serialize::to_rating_export(bank, model.link, model.mode, model.schema, a.basis));
    return serialize::rating_export_json(doc);
  });
}

}  // namespace

Result<data::BinnedMatrix> serve_matrix(const engine::Model& model, const ServeArgs& args) {
  return engine::serve_binned_for_model(model, args.columns, args.n_rows, args.cat_x);
}

PyObject* model_explain(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"x", "ref_measure", "laplace", "cat_x", "overflow"};
  std::array<PyObject*, 5> given{};
  if (!parse_arguments("explain", args, kwargs, kNames, given) || !require(given[0], "explain", "x", 1)) {
    return nullptr;
  }
  ExplainArgs a;
  if (!read_explain_args(given[0], given[1], given[2], nullptr, false, given[3], given[4], a)) return nullptr;
  const engine::Model& model = model_of(self);
  auto work = [&]() -> Result<explain::TableBank> {
    FQ_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_matrix(model, a.serve));
    return explain::explain_with_budget(model, matrix, a.measure, a.budget);
  };
  Result<explain::TableBank> bank = without_lock(work);
  if (!bank) return py_err(std::move(bank).error());
  return wrap_table_bank(std::move(*bank));
}

PyObject* model_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"x", "ref_measure", "laplace", "basis_json", "cat_x", "overflow"};
  std::array<PyObject*, 6> given{};
  if (!parse_arguments("tables", args, kwargs, kNames, given) || !require(given[0], "tables", "x", 1)) {
    return nullptr;
  }
  ExplainArgs a;
  if (!read_explain_args(given[0], given[1], given[2], given[3], true, given[4], given[5], a)) return nullptr;
  const engine::Model& model = model_of(self);
  auto work = [&]() -> Result<std::string> {
    FQ_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_matrix(model, a.serve));
    return rating_tables_json(model, matrix, a);
  };
  Result<std::string> text = without_lock(work);
  if (!text) return py_err(std::move(text).error());
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

}  // namespace fq::py
