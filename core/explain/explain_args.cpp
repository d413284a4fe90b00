/*
 * Parses the text arguments of an explanation into a `RefMeasure` and an `ExplainBudget`. Matching
 * ignores ASCII case, and unknown text returns an invalid_config error that quotes the normalised
 * text.
 */
#include "core/explain/explain_args.h"

#include <string>

#include "core/format.h"

namespace fq::explain {

namespace {

// Only the letters A to Z change; every other byte is copied unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<RefMeasure> parse_ref_measure(std::optional<std::string_view> text, float laplace,
                                     std::optional<double> given_laplace) {
  // The conversion to float32 flushed a positive laplace to zero: refused
  // now, while the value the caller gave is still known.
  const auto marginals = [&]() -> Result<RefMeasure> {
    // For example, a given 1e-50 that became 0.0f is refused here with the message showing 1e-50.
    // A given 0.0 passes through to `product_marginals` unchanged.
    if (given_laplace && *given_laplace != 0.0 && laplace == 0.0f) {
      return fail(CoreError::invalid_config(
          fmt::cat("ProductMarginals laplace must be finite and > 0, got ", *given_laplace, " (0 as float32)")));
    }
    return RefMeasure::product_marginals(laplace);
  };
  if (!text) return marginals();
  std::string s = ascii_lower(*text);
  // Hyphens are mapped only for the measure; the overflow text is matched without this mapping.
  for (char& c : s)
    if (c == '-') c = '_';
  if (s == "product" || s == "product_marginals") return marginals();
  if (s == "uniform") return RefMeasure::uniform();
  return fail(CoreError::invalid_config(fmt::cat("unknown reference measure `", s, "`")));
}

Result<ExplainBudget> parse_table_budget(std::optional<std::string_view> text) {
  ExplainBudget budget;
  // No text keeps the defaults `ExplainBudget` starts with.
  if (!text) return budget;
  const std::string s = ascii_lower(*text);
  if (s == "factored" || s == "factor") {
    budget.overflow = OverflowPolicy::Factored;
  } else if (s == "sparse" || s == "sparse_fallback") {
    budget.overflow = OverflowPolicy::SparseFallback;
  } else if (s == "error" || s == "hard") {
    budget.overflow = OverflowPolicy::Error;
  } else {
    return fail(CoreError::invalid_config(
        fmt::cat("overflow must be 'factored', 'error', or 'sparse', got `", s, "`")));
  }
  return budget;
}

}  // namespace fq::explain
