// The text arguments of an explanation call: the reference measure and the
// overflow policy, parsed into the records the pipeline takes. The Python
// entry points pass their strings straight through; nothing here touches
// the interpreter.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/explain/accumulate.h"
#include "core/explain/weights.h"

namespace fq::explain {

// None: product marginals. Hyphens become underscores and ASCII letters are
// lower-cased before matching "product", "product_marginals" or "uniform".
// `given_laplace`, when known, is the caller's value before its conversion
// to float32: a nonzero one that became zero is refused here with that value,
// since "got 0" would misreport a positive request (every other bad laplace
// is refused when the weights are built).
Result<RefMeasure> parse_ref_measure(std::optional<std::string_view> text, float laplace,
                                     std::optional<double> given_laplace = std::nullopt);

// None: the factored policy. The lower-cased text matches "factored",
// "factor", "sparse", "sparse_fallback", "error" or "hard". The budget's
// sizes are the ones every call uses: density 0.05, 2,000,000 cells per
// table, 32,000,000 per bank.
Result<ExplainBudget> parse_table_budget(std::optional<std::string_view> text);

}  // namespace fq::explain
