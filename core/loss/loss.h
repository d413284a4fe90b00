// The interface every single-output objective implements, and the row
// conventions all of them share.
//
// The boosting driver holds its loss behind `Loss` and asks it for the
// initial score, per-row gradients and hessians, deviances, per-leaf sums, the
// link and a few constants for the tree learner. A loss is an immutable value
// built once per fit and shared read-only by every thread.
//
// Shared conventions:
// - y, raw and weight are float32 arrays of one length n; a differing length
//   is a ShapeMismatch (raw is compared before weight, weight before offset).
// - Rows are validated in index order, each row in the order y, raw, weight,
//   offset, then the loss's target range; the first failing row is reported
//   with its absolute index.
// - Per-row g and h are float32 and must come out finite; every sum over rows
//   is float64; a deviance must be finite in float64 and stay finite as
//   float32.
// - An operation that fills a `GradHess` resizes it to n first; when it fails
//   the buffer is partly written and the caller discards it.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/loss/grad_hess.h"
#include "core/loss/objective.h"

namespace fq::loss {

// The float32 nearest to 1e-16; log-link and logistic hessians (and squared
// error's weight-as-hessian) are raised to at least this value row by row.
inline constexpr float kHessianFloor = 1e-16f;

// Per-leaf gradient and hessian sums of a depth-3 tree, one slot per leaf.
struct LeafSums {
  std::array<double, 8> g{};
  std::array<double, 8> h{};
};

class Loss {
 public:
  virtual ~Loss() = default;

  // The operations, in the order of the dispatch table.

  // Validates every row and writes g and h for every row.
  virtual Status grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                           GradHess& out) const = 0;
  // The constant raw score the ensemble starts from; offsets are added back
  // per row by the driver.
  virtual Result<double> init_score(std::span<const float> y, std::span<const float> weight,
                                    std::optional<std::span<const float>> offset) const = 0;
  virtual Link link() const = 0;
  virtual float pred_from_raw(float raw) const = 0;
  // The total deviance, summed in float64 and returned as float32.
  virtual Result<float> deviance(std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> weight) const = 0;
  // grad_hess and deviance at the same scores; the default runs them one
  // after the other, losses with a fused pass give identical values.
  virtual Result<float> grad_hess_and_deviance(std::span<const float> y, std::span<const float> raw,
                                               std::span<const float> weight, GradHess& out) const;
  // Sums of g and h per leaf over the pairs (rows[k], leaf[k]), k below the
  // shorter of the two lengths. The default fills `scratch` over all rows.
  virtual Result<LeafSums> grad_hess_aggregate(std::span<const float> y, std::span<const float> raw,
                                               std::span<const float> weight, std::span<const std::uint32_t> rows,
                                               std::span<const std::uint8_t> leaf, GradHess& scratch) const;
  // When false the driver may refresh only g after the first round.
  virtual bool hessian_depends_on_raw() const { return true; }
  // Recomputes g where h may be kept; the default recomputes both.
  virtual Status fill_grad_reusing_hessian(std::span<const float> y, std::span<const float> raw,
                                           std::span<const float> weight, GradHess& inout) const;
  virtual MetricId default_metric() const = 0;
  virtual ObjectiveTag objective_tag() const = 0;
  virtual float hessian_floor() const { return kHessianFloor; }
  virtual std::optional<float> max_delta_step() const { return std::nullopt; }
};

namespace detail {

// NaN fails both tests; -0.0 is an accepted weight.
inline bool is_finite(float v) { return std::fabs(v) <= std::numeric_limits<float>::max(); }
inline bool weight_ok(float w) { return w >= 0.0f && w <= std::numeric_limits<float>::max(); }
inline bool inputs_ok(float y, float raw, float w) { return is_finite(y) & is_finite(raw) & weight_ok(w); }

// "{loss} {field}[{i}] must be finite, got {value}"
CoreError not_finite(std::string_view loss, std::string_view field, std::size_t i, float value);
// "{loss} weight[{i}] must be finite and >= 0, got {value}"
CoreError bad_weight(std::string_view loss, std::size_t i, float value);
// "{loss} grad_hess row {i} produced non-finite g/h: g={g}, h={h}"
CoreError non_finite_grad_hess(std::string_view loss, std::size_t i, float g, float h);

// The shared checks 1 to 3 of one row, in their order.
Status check_row(std::string_view loss, std::size_t i, float y, float raw, float w);
// The shared checks of one row of an init score (no raw score; offset last).
Status check_init_row(std::string_view loss, std::size_t i, float y, float w, const float* offset);

// "{loss} {operation}: y={n_y}, {array}={n}" when n differs from n_y.
Status check_length(std::string_view loss, std::string_view operation, std::string_view array, std::size_t n_y,
                    std::size_t n);
// raw, then weight, against y.
Status check_lengths(std::string_view loss, std::string_view operation, std::size_t n_y, std::size_t n_raw,
                     std::size_t n_weight);

// Resizes g and h to exactly n rows.
Status resize(GradHess& out, std::size_t n);

// The last check of a deviance, after the loss's own Σ w > 0 test: a finite
// float64 that stays finite as float32.
Result<float> finish_deviance(std::string_view loss, double sum_d);

}  // namespace detail
}  // namespace fq::loss
