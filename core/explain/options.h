// The explanation options as callers spell them: the reference measure and
// the overflow policy of the cell budget.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/explain/accumulate.h"
#include "core/explain/weights.h"

namespace fq::explain {

// "-" becomes "_" and ASCII letters are lower-cased; "product" and
// "product_marginals" (the default) give ProductMarginals with `laplace`,
// "uniform" gives Uniform. Joint is not selectable.
Result<RefMeasure> parse_ref_measure(std::optional<std::string_view> text, float laplace);

// Lower-cased and matched exactly: "factored"/"factor" (the default),
// "sparse"/"sparse_fallback", "error"/"hard". The budget's limits are the
// fixed ones of an interactive explanation.
Result<ExplainBudget> parse_table_budget(std::optional<std::string_view> text);

}  // namespace fq::explain
