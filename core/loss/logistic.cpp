/*
 * Implements the two-class logistic loss on the shared kernels, with a row struct that gives the
 * target range and the row formulas from the sigmoid probability. The member functions check
 * lengths, resize the output and hand the rows to the parallel fill or fold. Deviance sums with a
 * non-positive weight total are rejected before the shared float32 conversion. The initial score
 * is the clamped log-odds of the weighted mean target, and offsets are only validated for it.
 */
#include "core/loss/logistic.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/format.h"
#include "core/loss/kernels.h"

namespace fq::loss {
namespace {

constexpr std::string_view kName = "logistic";
// These bounds are shared by the row deviance and the initial score's mean.
constexpr double kProbLo = 1e-12;
constexpr double kProbHi = 0.999999999999;

struct LogisticRow {
  static constexpr std::string_view name = kName;

  bool y_in_range(float y) const { return y >= 0.0f && y <= 1.0f; }
  CoreError range_error(std::size_t i, float y) const {
    return CoreError::invalid_input(fmt::cat("logistic: y[", i, "] must be in [0, 1], got ", y));
  }

  // g = (p - y)·w and h = p·(1 - p)·w. For example, p = 0.5, y = 1 and w = 2 give g = -1 and h =
  // 0.5.
  static RowGradHess grad_hess_at(float p, float y, float w, float floor) {
    // std::max keeps a NaN product (first argument), so it reaches the check.
    return {(p - y) * w, std::max((1.0f - p) * (w * p), floor)};
  }
  // The probability is clamped in float64 so that both log terms stay finite
  // at any raw score.
  static double deviance_at(float p, float y, float w) {
    const double pc = std::clamp(static_cast<double>(p), kProbLo, kProbHi);
    const double yd = static_cast<double>(y);
    // Each log term is dropped when its weight is zero, which happens at y = 0 or y = 1. For
    // example, y = 1 and p = 0.5 give 2·ln 2 ≈ 1.386.
    const double a = yd > 0.0 ? yd * std::log(yd / pc) : 0.0;
    const double not_y = 1.0 - yd;
    const double b = not_y > 0.0 ? not_y * std::log(not_y / (1.0 - pc)) : 0.0;
    return 2.0 * static_cast<double>(w) * (a + b);
  }

  RowGradHess grad_hess(float y, float x, float w, float floor) const { return grad_hess_at(sigmoid(x), y, w, floor); }
  double deviance(float y, float x, float w) const { return deviance_at(sigmoid(x), y, w); }
  RowAll all(float y, float x, float w, float floor) const {
    const float p = sigmoid(x);
    const RowGradHess gh = grad_hess_at(p, y, w, floor);
    return {gh.g, gh.h, deviance_at(p, y, w)};
  }
};

// The negated test also rejects a NaN weight total.
Result<float> finish(const DevianceSums& s) {
  if (!(s.w > 0.0)) return fail(CoreError::invalid_input("logistic deviance: all-zero weights"));
  return detail::finish_deviance(kName, s.d);
}

}  // namespace

Status Logistic::grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                           GradHess& out) const {
  FQ_TRY(detail::check_lengths(kName, "grad_hess", y.size(), raw.size(), weight.size()));
  FQ_TRY(detail::resize(out, y.size()));
  // Unlike the log-link losses, this uses the virtual hessian_floor().
  return fill_grad_hess_parallel(LogisticRow{}, Rows{y, raw, weight}, hessian_floor(), out.g, out.h);
}

Result<double> Logistic::init_score(std::span<const float> y, std::span<const float> weight,
                                    std::optional<std::span<const float>> offset) const {
  FQ_TRY(detail::check_length(kName, "init_score", "weight", y.size(), weight.size()));
  if (offset) {
    FQ_TRY(detail::check_length(kName, "init_score", "offset", y.size(), offset->size()));
    // Offsets are validated in a separate pass before any row, so a bad offset is reported ahead
    // of a bad y.
    for (std::size_t i = 0; i < offset->size(); ++i) {
      if (!detail::is_finite((*offset)[i])) return fail(detail::not_finite(kName, "offset", i, (*offset)[i]));
    }
  }
  const LogisticRow row;
  double sum_w = 0.0;
  double sum_wy = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    // No offset pointer is passed because the offsets were already checked above.
    FQ_TRY(detail::check_init_row(kName, i, y[i], weight[i], nullptr));
    if (!row.y_in_range(y[i])) return fail(row.range_error(i, y[i]));
    sum_w += static_cast<double>(weight[i]);
    sum_wy += static_cast<double>(weight[i]) * static_cast<double>(y[i]);
  }
  if (!(sum_w > 0.0)) return fail(CoreError::invalid_input("logistic init_score: all-zero weights"));
  // With no weight on either class the log-odds would be infinite. For example, y = {1, 0, 0, 0}
  // with unit weights passes and gives q = 0.25 and ln(1/3) ≈ -1.099.
  if (sum_wy <= 0.0 || sum_wy >= sum_w) {
    return fail(CoreError::invalid_input("logistic: no positive (or no negative) class under w"));
  }
  const double q = std::clamp(sum_wy / sum_w, kProbLo, kProbHi);
  return std::log(q / (1.0 - q));
}

Result<float> Logistic::deviance(std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> weight) const {
  FQ_TRY(detail::check_lengths(kName, "deviance", y.size(), raw.size(), weight.size()));
  FQ_ASSIGN_OR_RETURN(const DevianceSums s, parallel_deviance_fold(LogisticRow{}, Rows{y, raw, weight}));
  return finish(s);
}

Result<float> Logistic::grad_hess_and_deviance(std::span<const float> y, std::span<const float> raw,
                                               std::span<const float> weight, GradHess& out) const {
  FQ_TRY(detail::check_lengths(kName, "grad_hess_and_deviance", y.size(), raw.size(), weight.size()));
  FQ_TRY(detail::resize(out, y.size()));
  FQ_ASSIGN_OR_RETURN(const DevianceSums s, fill_grad_hess_and_fold_deviance(LogisticRow{}, Rows{y, raw, weight},
                                                                             hessian_floor(), out.g, out.h));
  return finish(s);
}

std::unique_ptr<Loss> make_logistic() { return std::make_unique<Logistic>(); }

}  // namespace fq::loss
