/*
 * Implements the squared-error loss on y, raw and weight arrays whose lengths `check_three`
 * requires to match. The per-row arithmetic lives in `SquaredErrorRow`. The shared kernels drive
 * it over one chunk spanning every row, and `grad_hess_aggregate` calls it directly for each
 * listed row. `fill_grad_reusing_hessian` rewrites only g. When any row is bad, it leaves the
 * reporting to the cold `first_grad_error` rescan.
 */
#include "core/loss/squared_error.h"

#include <algorithm>
#include <string_view>

#include "core/format.h"
#include "core/loss/kernels.h"

namespace fq::loss {
namespace {

constexpr std::string_view kName = "squared-error";

// Squared error walks its rows in one sequential chunk, with the same row
// checks as the chunked kernels.
struct SquaredErrorRow {
  static constexpr std::string_view name = kName;
  // Accepts every target value; range_error only supplies an internal error for a range failure.
  bool y_in_range(float) const { return true; }
  CoreError range_error(std::size_t, float) const { return CoreError::internal("squared-error range escaped"); }
  // y = 3, x = 5, w = 2 gives g = 4 and h = 2. A zero weight gives the floor as the hessian.
  RowGradHess grad_hess(float y, float x, float w, float floor) const { return {(x - y) * w, std::max(w, floor)}; }
  double deviance(float y, float x, float w) const {
    const double r = static_cast<double>(x) - static_cast<double>(y);
    // The same row gives 2 * 4 = 8 here, which deviance later halves to 4.
    return static_cast<double>(w) * (r * r);
  }
};

Status check_three(std::string_view operation, std::size_t n_y, std::size_t n_raw, std::size_t n_weight) {
  if (n_y == n_raw && n_y == n_weight) return {};
  return fail(CoreError::shape_mismatch(fmt::cat(operation, ": y=", n_y, ", raw=", n_raw, ", weight=", n_weight)));
}

CoreError non_finite_grad(std::size_t i, float g) {
  return CoreError::invalid_input(fmt::cat(kName, " grad row ", i, " produced non-finite g: g=", g));
}

// Rescans from row 0, checking each row's inputs before its gradient, so the error returned
// belongs to the lowest bad row. The internal error is returned when the rescan finds no failing
// row.
[[gnu::noinline, gnu::cold]] CoreError first_grad_error(const Rows& in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (Status s = detail::check_row(kName, i, in.y[i], in.raw[i], in.weight[i]); !s) return std::move(s).error();
    const float g = (in.raw[i] - in.y[i]) * in.weight[i];
    if (!detail::is_finite(g)) return non_finite_grad(i, g);
  }
  return CoreError::internal("squared-error grad row error escaped");
}

}  // namespace

Status SquaredError::grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                               GradHess& out) const {
  FQ_TRY(check_three("grad_hess", y.size(), raw.size(), weight.size()));
  FQ_TRY(detail::resize(out, y.size()));
  return detail::grad_hess_chunk(SquaredErrorRow{}, Rows{y, raw, weight}, kHessianFloor, out.g.data(), out.h.data(),
                                 0, y.size());
}

Result<double> SquaredError::init_score(std::span<const float> y, std::span<const float> weight,
                                        std::optional<std::span<const float>> offset) const {
  if (weight.size() != y.size()) {
    return fail(CoreError::shape_mismatch(fmt::cat("init_score: y=", y.size(), ", weight=", weight.size())));
  }
  if (offset && offset->size() != y.size()) {
    return fail(CoreError::shape_mismatch(fmt::cat("init_score: y=", y.size(), ", offset=", offset->size())));
  }
  double sum_w = 0.0;
  double sum_wy = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float* off = offset ? &(*offset)[i] : nullptr;
    FQ_TRY(detail::check_init_row(kName, i, y[i], weight[i], off));
    const double w = static_cast<double>(weight[i]);
    // y = {1, 3} with w = {1, 3} gives (1 + 9) / 4 = 2.5. An offset of 1 on both rows lowers it to
    // (0 + 6) / 4 = 1.5.
    const double target = off ? static_cast<double>(y[i]) - static_cast<double>(*off) : static_cast<double>(y[i]);
    sum_w += w;
    sum_wy += w * target;
  }
  // No rows leaves sum_w at 0, so empty input is refused here. The negated test also refuses a NaN
  // sum.
  if (!(sum_w > 0.0)) return fail(CoreError::invalid_input("squared-error init_score: all-zero (or non-positive) weights"));
  return sum_wy / sum_w;
}

Result<float> SquaredError::deviance(std::span<const float> y, std::span<const float> raw,
                                     std::span<const float> weight) const {
  FQ_TRY(check_three("deviance", y.size(), raw.size(), weight.size()));
  FQ_ASSIGN_OR_RETURN(const DevianceSums s, detail::deviance_chunk(SquaredErrorRow{}, Rows{y, raw, weight}, 0, y.size()));
  if (!(s.w > 0.0)) return fail(CoreError::invalid_input("squared-error deviance: all-zero (or non-positive) weights"));
  return detail::finish_deviance(kName, 0.5 * s.d);
}

Result<LeafSums> SquaredError::grad_hess_aggregate(std::span<const float> y, std::span<const float> raw,
                                                   std::span<const float> weight, std::span<const std::uint32_t> rows,
                                                   std::span<const std::uint8_t> leaf, GradHess&) const {
  LeafSums sums;
  // rows[k] and leaf[k] are read as pairs. Entries past the shorter span are ignored, and a row
  // listed twice is added twice.
  const std::size_t n_pairs = std::min(rows.size(), leaf.size());
  for (std::size_t k = 0; k < n_pairs; ++k) {
    const std::size_t r = rows[k];
    if (r >= y.size()) return fail(CoreError::internal("se grad_hess_aggregate y row escaped"));
    if (r >= raw.size()) return fail(CoreError::internal("se grad_hess_aggregate raw row escaped"));
    if (r >= weight.size()) return fail(CoreError::internal("se grad_hess_aggregate weight row escaped"));
    FQ_TRY(detail::check_row(kName, r, y[r], raw[r], weight[r]));
    const RowGradHess gh = SquaredErrorRow{}.grad_hess(y[r], raw[r], weight[r], kHessianFloor);
    if (!detail::is_finite(gh.g)) return fail(detail::non_finite_grad_hess(kName, r, gh.g, gh.h));
    // The leaf index is checked after the row's gradient, so a bad row is reported before a bad
    // leaf. Only leaves 0 to 7 are accepted.
    if (leaf[k] >= 8) return fail(CoreError::internal("se grad_hess_aggregate g leaf escaped"));
    sums.g[leaf[k]] += static_cast<double>(gh.g);
    sums.h[leaf[k]] += static_cast<double>(gh.h);
  }
  return sums;
}

Status SquaredError::fill_grad_reusing_hessian(std::span<const float> y, std::span<const float> raw,
                                               std::span<const float> weight, GradHess& inout) const {
  FQ_TRY(check_three("grad(reuse-h)", y.size(), raw.size(), weight.size()));
  const std::size_t n = y.size();
  // A hessian of any other length cannot be reused, so both g and h are rebuilt.
  if (inout.h.size() != n) return grad_hess(y, raw, weight, inout);
  FQ_TRY(guard_alloc("GradHess", [&] { inout.g.resize(n); }));
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    const float g = (raw[i] - y[i]) * weight[i];
    inout.g[i] = g;
    // The non-short-circuit & evaluates every check on every row. The verdict is read once, after
    // every row has been written.
    ok &= detail::inputs_ok(y[i], raw[i], weight[i]) & detail::is_finite(g);
  }
  // By now g holds new values for all rows, including those after the bad one.
  if (!ok) [[unlikely]] return fail(first_grad_error(Rows{y, raw, weight}));
  return {};
}

std::unique_ptr<Loss> make_squared_error() { return std::make_unique<SquaredError>(); }

}  // namespace fq::loss
