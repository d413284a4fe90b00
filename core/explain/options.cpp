/*
 * Turns optional caller text into a reference measure and an overflow policy for the cell budget.
 * Absent text gives the default. Unrecognized text fails, and the error names the lower-cased
 * text.
 */
#include "core/explain/options.h"

#include <string>

#include "core/format.h"

namespace fq::explain {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change; every other byte, including non-ASCII ones, passes through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<RefMeasure> parse_ref_measure(std::optional<std::string_view> text, float laplace) {
  if (!text) return RefMeasure::product_marginals(laplace);
  std::string name = ascii_lower(*text);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  if (name == "product" || name == "product_marginals") return RefMeasure::product_marginals(laplace);
  if (name == "uniform") return RefMeasure::uniform();
  return fail(CoreError::invalid_config(fmt::cat("unknown reference measure `", name, "`")));
}

Result<ExplainBudget> parse_table_budget(std::optional<std::string_view> text) {
  ExplainBudget budget;
  if (!text) return budget;
  const std::string name = ascii_lower(*text);
  // Unlike parse_ref_measure, '-' is not turned into '_', so sparse-fallback is refused.
  if (name == "factored" || name == "factor") {
    budget.overflow = OverflowPolicy::Factored;
  } else if (name == "sparse" || name == "sparse_fallback") {
    budget.overflow = OverflowPolicy::SparseFallback;
  } else if (name == "error" || name == "hard") {
    budget.overflow = OverflowPolicy::Error;
  } else {
    return fail(CoreError::invalid_config(
        fmt::cat("overflow must be 'factored', 'error', or 'sparse', got `", name, "`")));
  }
  return budget;
}

}  // namespace fq::explain
