/*
 * Computes per-row gradients, hessians, deviances and initial scores for the Poisson, Gamma and
 * Tweedie losses on a log link. Each loss has a row struct that holds its target range test and
 * its row formulas. Shared templates check array lengths, resize the output, hand the rows to the
 * parallel kernels and turn the float64 deviance sums into a float32 result. The public member
 * functions only build the row struct, Tweedie's from its stored rho, and forward to those
 * templates. Poisson and Tweedie rows add an all() that takes the exponentials once for g, h and
 * the deviance together.
 */
#include "core/loss/log_link.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/format.h"
#include "core/loss/kernels.h"

namespace fq::loss {
namespace {

// Row formulas. x is the raw score, E the clamped float32 exponential; g and
// h are float32, deviances float64 from the float32 exponentials.

struct PoissonRow {
  static constexpr std::string_view name = "poisson";

  bool y_in_range(float y) const { return y >= 0.0f; }
  CoreError range_error(std::size_t i, float y) const {
    return CoreError::invalid_input(fmt::cat("poisson: y[", i, "] must be >= 0, got ", y));
  }

  // g = (mu - y)·w and h = mu·w, raised to the floor. For example, mu = 2, y = 3 and w = 1 give g
  // = -1 and h = 2. A NaN product stays NaN because std::max returns its first argument when the
  // comparison is false.
  static RowGradHess grad_hess_at(float mu, float y, float w, float floor) {
    return {(mu - y) * w, std::max(mu * w, floor)};
  }
  // The y·ln(y/mu) term is taken as 0 at y = 0, so a zero count costs 2·w·mu. For example, y = 0,
  // mu = 0.5 and w = 1 give 2·(0 + 0.5) = 1.0.
  static double deviance_at(float mu, float y, float w) {
    const double m = static_cast<double>(mu);
    const double yd = static_cast<double>(y);
    const double t = yd > 0.0 ? yd * std::log(yd / m) : 0.0;
    return 2.0 * static_cast<double>(w) * (t - (yd - m));
  }

  RowGradHess grad_hess(float y, float x, float w, float floor) const {
    return grad_hess_at(exp_clamped(x), y, w, floor);
  }
  double deviance(float y, float x, float w) const { return deviance_at(exp_clamped(x), y, w); }
  // The single mu feeds both grad_hess_at and deviance_at, so the fused values match separate
  // grad_hess and deviance calls exactly.
  RowAll all(float y, float x, float w, float floor) const {
    const float mu = exp_clamped(x);
    const RowGradHess gh = grad_hess_at(mu, y, w, floor);
    return {gh.g, gh.h, deviance_at(mu, y, w)};
  }
};

struct GammaRow {
  static constexpr std::string_view name = "gamma";

  // The range is strict because the deviance takes ln(y/mu), which is undefined at y = 0.
  bool y_in_range(float y) const { return y > 0.0f; }
  CoreError range_error(std::size_t i, float y) const {
    return CoreError::invalid_input(fmt::cat("gamma: y[", i, "] must be > 0, got ", y));
  }

  // Written with the inverse mean so a large raw score shrinks q instead of
  // overflowing a division.
  RowGradHess grad_hess(float y, float x, float w, float floor) const {
    // With q = 1/mu, g = (1 - y/mu)·w and h = (y/mu)·w. For example, y = 2 and x = 0 give q = 1, g
    // = -1 and h = 2.
    const float q = exp_clamped(-x);
    return {(1.0f - y * q) * w, std::max(y * q * w, floor)};
  }
  double deviance(float y, float x, float w) const {
    // The row deviance is zero when y equals mu. For example, y = 2 and mu = 1 give ratio 2 and
    // 2·(1 - ln 2) ≈ 0.614.
    const double ratio = static_cast<double>(y) / static_cast<double>(exp_clamped(x));
    return 2.0 * static_cast<double>(w) * ((ratio - 1.0) - std::log(ratio));
  }
};

struct TweedieRow {
  static constexpr std::string_view name = "tweedie";

  // For example, rho = 1.5 gives one_minus = -0.5 and two_minus = 0.5. one_minus is negative
  // across the whole allowed range.
  explicit TweedieRow(float rho)
      : one_minus(1.0f - rho),
        two_minus(2.0f - rho),
        one_minus_d(1.0 - static_cast<double>(rho)),
        two_minus_d(2.0 - static_cast<double>(rho)) {}

  // The factors that multiply x are float32, the deviance's divisors and the
  // power of y float64.
  float one_minus;
  float two_minus;
  double one_minus_d;
  double two_minus_d;

  bool y_in_range(float y) const { return y >= 0.0f; }
  CoreError range_error(std::size_t i, float y) const {
    return CoreError::invalid_input(fmt::cat("tweedie: y[", i, "] must be >= 0, got ", y));
  }

  // a = mu^(1-rho) and b = mu^(2-rho). For example, rho = 1.5, x = 0, y = 3 and w = 1 give a = b =
  // 1, g = 1 - 3 = -2 and h = 0.5 + 0.5·3 = 2.
  RowGradHess grad_hess_at(float a, float b, float y, float w, float floor) const {
    return {(b - y * a) * w, std::max((two_minus * b - one_minus * y * a) * w, floor)};
  }
  double deviance_at(float a, float b, float y, float w) const {
    const double yd = static_cast<double>(y);
    // y^(2-rho) is computed through exp and log. The y = 0 row takes the limit 0, which is valid
    // because 2-rho is positive.
    const double y_pow = yd > 0.0 ? std::exp(std::log(yd) * two_minus_d) : 0.0;
    // For example, rho = 1.5, x = 0 and y = 1 give 1/(-0.25) - 1/(-0.5) + 1/0.5 = 0, so a row
    // whose mean equals its target costs nothing.
    const double inner = y_pow / (one_minus_d * two_minus_d) - yd * static_cast<double>(a) / one_minus_d +
                         static_cast<double>(b) / two_minus_d;
    return 2.0 * static_cast<double>(w) * inner;
  }

  RowGradHess grad_hess(float y, float x, float w, float floor) const {
    return grad_hess_at(exp_clamped(one_minus * x), exp_clamped(two_minus * x), y, w, floor);
  }
  double deviance(float y, float x, float w) const {
    return deviance_at(exp_clamped(one_minus * x), exp_clamped(two_minus * x), y, w);
  }
  RowAll all(float y, float x, float w, float floor) const {
    const float a = exp_clamped(one_minus * x);
    const float b = exp_clamped(two_minus * x);
    const RowGradHess gh = grad_hess_at(a, b, y, w, floor);
    return {gh.g, gh.h, deviance_at(a, b, y, w)};
  }
};

// The operations are the same for the three losses apart from the row
// formulas.

template <class R>
Status grad_hess_of(const R& row, std::span<const float> y, std::span<const float> raw,
                    std::span<const float> weight, GradHess& out) {
  // The target range is not checked here. The floor passed is the constant kHessianFloor, not the
  // virtual hessian_floor().
  FQ_TRY(detail::check_lengths(R::name, "grad_hess", y.size(), raw.size(), weight.size()));
  FQ_TRY(detail::resize(out, y.size()));
  return fill_grad_hess_parallel(row, Rows{y, raw, weight}, kHessianFloor, out.g, out.h);
}

template <class R>
Result<float> finish(const DevianceSums& s) {
  // The negated test also rejects a NaN weight total. It runs before the float32 conversion in
  // finish_deviance.
  if (!(s.w > 0.0)) return fail(CoreError::invalid_input(fmt::cat(R::name, " deviance: all-zero weights")));
  return detail::finish_deviance(R::name, s.d);
}

template <class R>
Result<float> deviance_of(const R& row, std::span<const float> y, std::span<const float> raw,
                          std::span<const float> weight) {
  FQ_TRY(detail::check_lengths(R::name, "deviance", y.size(), raw.size(), weight.size()));
  // Any error from the fold, such as a failed row check, is returned at once, and finish never
  // sees partial sums.
  FQ_ASSIGN_OR_RETURN(const DevianceSums s, parallel_deviance_fold(row, Rows{y, raw, weight}));
  return finish<R>(s);
}

template <class R>
Result<float> fused_of(const R& row, std::span<const float> y, std::span<const float> raw,
                       std::span<const float> weight, GradHess& out) {
  FQ_TRY(detail::check_lengths(R::name, "grad_hess_and_deviance", y.size(), raw.size(), weight.size()));
  FQ_TRY(detail::resize(out, y.size()));
  // One pass writes g and h and folds the deviance. A failure leaves out partly written, as the
  // shared conventions allow.
  FQ_ASSIGN_OR_RETURN(const DevianceSums s,
                      fill_grad_hess_and_fold_deviance(row, Rows{y, raw, weight}, kHessianFloor, out.g, out.h));
  return finish<R>(s);
}

// ln(Σ w·y / Σ w·e) with e the exposure exp(offset), floored at 1e-12 so an
// all-zero target still gives a finite start.
template <class R>
Result<double> init_score_of(const R& row, std::span<const float> y, std::span<const float> weight,
                             std::optional<std::span<const float>> offset) {
  // The offset length is checked only when an offset is given, and after the weight length.
  FQ_TRY(detail::check_length(R::name, "init_score", "weight", y.size(), weight.size()));
  if (offset) FQ_TRY(detail::check_length(R::name, "init_score", "offset", y.size(), offset->size()));
  double sum_wy = 0.0;
  double sum_we = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    // The offset is passed by pointer so that check_init_row tests it last. A null pointer skips
    // that test.
    const float* off = offset ? &(*offset)[i] : nullptr;
    FQ_TRY(detail::check_init_row(R::name, i, y[i], weight[i], off));
    // The loss's own range test runs after the shared y, weight and offset checks of the same row.
    if (!row.y_in_range(y[i])) return fail(row.range_error(i, y[i]));
    // Without an offset the exposure is 1, so sum_we is Σw. For example, y = {0, 2} with unit
    // weights gives ln(2/2) = 0. With offsets of ln 2 it gives about ln(2/4).
    const float e = off ? exp_clamped(*off) : 1.0f;
    sum_wy += static_cast<double>(weight[i]) * static_cast<double>(y[i]);
    sum_we += static_cast<double>(weight[i]) * static_cast<double>(e);
  }
  if (!(sum_we > 0.0)) {
    return fail(CoreError::invalid_input(fmt::cat(
        R::name, " init_score: non-positive Σ w·e (all-zero weights or non-positive exposure)")));
  }
  return std::log(std::max(sum_wy / sum_we, 1e-12));
}

}  // namespace

Status Poisson::grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                          GradHess& out) const {
  return grad_hess_of(PoissonRow{}, y, raw, weight, out);
}
Result<double> Poisson::init_score(std::span<const float> y, std::span<const float> weight,
                                   std::optional<std::span<const float>> offset) const {
  return init_score_of(PoissonRow{}, y, weight, offset);
}
Result<float> Poisson::deviance(std::span<const float> y, std::span<const float> raw,
                                std::span<const float> weight) const {
  return deviance_of(PoissonRow{}, y, raw, weight);
}
Result<float> Poisson::grad_hess_and_deviance(std::span<const float> y, std::span<const float> raw,
                                              std::span<const float> weight, GradHess& out) const {
  return fused_of(PoissonRow{}, y, raw, weight, out);
}

Status Gamma::grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                        GradHess& out) const {
  return grad_hess_of(GammaRow{}, y, raw, weight, out);
}
Result<double> Gamma::init_score(std::span<const float> y, std::span<const float> weight,
                                 std::optional<std::span<const float>> offset) const {
  return init_score_of(GammaRow{}, y, weight, offset);
}
// Gamma has no grad_hess_and_deviance override, so Loss's default runs grad_hess and then deviance
// as two passes.
Result<float> Gamma::deviance(std::span<const float> y, std::span<const float> raw,
                              std::span<const float> weight) const {
  return deviance_of(GammaRow{}, y, raw, weight);
}

// The bounds are exclusive because 1-rho and 2-rho divide the deviance. rho = 1 or rho = 2 would
// divide by zero.
Result<Tweedie> Tweedie::create(float rho) {
  if (!(rho > 1.0f && rho < 2.0f)) {
    return fail(CoreError::invalid_config(fmt::cat("Tweedie rho must be in (1, 2) exclusive, got ", rho)));
  }
  return Tweedie(rho);
}

Status Tweedie::grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                          GradHess& out) const {
  // Each call builds a fresh TweedieRow from rho_, recomputing its four factors.
  return grad_hess_of(TweedieRow(rho_), y, raw, weight, out);
}
Result<double> Tweedie::init_score(std::span<const float> y, std::span<const float> weight,
                                   std::optional<std::span<const float>> offset) const {
  return init_score_of(TweedieRow(rho_), y, weight, offset);
}
Result<float> Tweedie::deviance(std::span<const float> y, std::span<const float> raw,
                                std::span<const float> weight) const {
  return deviance_of(TweedieRow(rho_), y, raw, weight);
}
Result<float> Tweedie::grad_hess_and_deviance(std::span<const float> y, std::span<const float> raw,
                                              std::span<const float> weight, GradHess& out) const {
  return fused_of(TweedieRow(rho_), y, raw, weight, out);
}

std::unique_ptr<Loss> make_poisson() { return std::make_unique<Poisson>(); }
std::unique_ptr<Loss> make_gamma() { return std::make_unique<Gamma>(); }
// An invalid rho returns create's error. Otherwise the validated value is moved into a
// heap-allocated Loss.
Result<std::unique_ptr<Loss>> make_tweedie(float rho) {
  FQ_ASSIGN_OR_RETURN(Tweedie loss, Tweedie::create(rho));
  return std::make_unique<Tweedie>(loss);
}

}  // namespace fq::loss
