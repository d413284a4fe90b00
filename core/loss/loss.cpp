/*
 * Supplies the default implementations of Loss's overridable operations and the shared row checks,
 * length checks, buffer resize and deviance conversion that the concrete losses call. The defaults
 * build on each loss's own grad_hess and deviance. The fused default runs them in turn, and the
 * leaf aggregate fills the scratch buffer over all rows before summing the selected rows into
 * eight leaf slots. The hessian-reusing refill recomputes both arrays.
 */
#include "core/loss/loss.h"

#include <algorithm>

#include "core/format.h"

namespace fq::loss {

Result<float> Loss::grad_hess_and_deviance(std::span<const float> y, std::span<const float> raw,
                                           std::span<const float> weight, GradHess& out) const {
  // If grad_hess fails, no deviance is computed and out is left partly written.
  FQ_TRY(grad_hess(y, raw, weight, out));
  return deviance(y, raw, weight);
}

Result<LeafSums> Loss::grad_hess_aggregate(std::span<const float> y, std::span<const float> raw,
                                           std::span<const float> weight, std::span<const std::uint32_t> rows,
                                           std::span<const std::uint8_t> leaf, GradHess& scratch) const {
  FQ_TRY(grad_hess(y, raw, weight, scratch));
  LeafSums sums;
  // Entries past the shorter of rows and leaf are ignored.
  const std::size_t n_pairs = std::min(rows.size(), leaf.size());
  for (std::size_t k = 0; k < n_pairs; ++k) {
    const std::size_t r = rows[k];
    // Each row index and leaf id is bounds-checked before indexing, because leaf ids above 7 have
    // no slot in LeafSums.
    if (r >= scratch.g.size()) return fail(CoreError::internal("grad_hess_aggregate gradient row escaped"));
    if (leaf[k] >= 8) return fail(CoreError::internal("grad_hess_aggregate leaf id escaped"));
    if (r >= scratch.h.size()) return fail(CoreError::internal("grad_hess_aggregate hessian row escaped"));
    // For example, rows = {3, 5} and leaf = {2, 2} give sums.g[2] = g[3] + g[5], accumulated in
    // double.
    sums.g[leaf[k]] += static_cast<double>(scratch.g[r]);
    sums.h[leaf[k]] += static_cast<double>(scratch.h[r]);
  }
  return sums;
}

Status Loss::fill_grad_reusing_hessian(std::span<const float> y, std::span<const float> raw,
                                       std::span<const float> weight, GradHess& inout) const {
  // This default ignores the chance to keep h and overwrites both arrays.
  return grad_hess(y, raw, weight, inout);
}

namespace detail {

CoreError not_finite(std::string_view loss, std::string_view field, std::size_t i, float value) {
  return CoreError::invalid_input(fmt::cat(loss, " ", field, "[", i, "] must be finite, got ", value));
}

CoreError bad_weight(std::string_view loss, std::size_t i, float value) {
  return CoreError::invalid_input(fmt::cat(loss, " weight[", i, "] must be finite and >= 0, got ", value));
}

CoreError non_finite_grad_hess(std::string_view loss, std::size_t i, float g, float h) {
  return CoreError::invalid_input(
      fmt::cat(loss, " grad_hess row ", i, " produced non-finite g/h: g=", g, ", h=", h));
}

// The checks run in the order y, raw, weight, and the first failure is returned.
Status check_row(std::string_view loss, std::size_t i, float y, float raw, float w) {
  if (!is_finite(y)) return fail(not_finite(loss, "y", i, y));
  if (!is_finite(raw)) return fail(not_finite(loss, "raw", i, raw));
  if (!weight_ok(w)) return fail(bad_weight(loss, i, w));
  return {};
}

Status check_init_row(std::string_view loss, std::size_t i, float y, float w, const float* offset) {
  if (!is_finite(y)) return fail(not_finite(loss, "y", i, y));
  if (!weight_ok(w)) return fail(bad_weight(loss, i, w));
  if (offset != nullptr && !is_finite(*offset)) return fail(not_finite(loss, "offset", i, *offset));
  return {};
}

Status check_length(std::string_view loss, std::string_view operation, std::string_view array, std::size_t n_y,
                    std::size_t n) {
  if (n == n_y) return {};
  return fail(CoreError::shape_mismatch(fmt::cat(loss, " ", operation, ": y=", n_y, ", ", array, "=", n)));
}

Status check_lengths(std::string_view loss, std::string_view operation, std::size_t n_y, std::size_t n_raw,
                     std::size_t n_weight) {
  // raw is compared first, so a call where both lengths are wrong reports raw.
  FQ_TRY(check_length(loss, operation, "raw", n_y, n_raw));
  return check_length(loss, operation, "weight", n_y, n_weight);
}

Status resize(GradHess& out, std::size_t n) {
  // The resize runs inside guard_alloc, and its failing Status is returned unchanged.
  FQ_TRY(guard_alloc("GradHess", [&] { out.resize(n); }));
  return {};
}

Result<float> finish_deviance(std::string_view loss, double sum_d) {
  // Magnitudes from the largest float32 plus half its ulp upwards round to
  // infinity; testing before the conversion keeps it defined.
  constexpr double kF32Overflow = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
  // 0x1p103 is half the float32 ulp at the largest finite float (2^104), so sums just below the
  // bound round to that maximum. NaN fails the < test as well.
  if (!(std::fabs(sum_d) < kF32Overflow)) {
    return fail(CoreError::invalid_input(fmt::cat(loss, " deviance is not finite/representable as f32: ", sum_d)));
  }
  return static_cast<float>(sum_d);
}

}  // namespace detail
}  // namespace fq::loss
