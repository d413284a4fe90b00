/*
 * Turns the monotone map into per-axis codes and computes the intercept shift that rebalances
 * fitted scores after boosting. Axis keys are parsed by hand into 64-bit numbers before the range
 * check. Reanchoring first forms float64 weighted totals of weight and y. It then takes a closed
 * form for the identity and log links, or bisects for the logit link. Exponentials of raw scores
 * have their argument clamped so the sums stay finite. reanchored_base applies the shift to the
 * stored base score.
 */
#include "core/engine/anchor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "core/engine/grow_params.h"
#include "core/format.h"

namespace fq::engine {
namespace {

// "f", an optional '+', then one or more decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_axis_key(std::string_view key) {
  if (key.empty() || key.front() != 'f') return std::nullopt;
  key.remove_prefix(1);
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses the digit before it can wrap: v * 10 + d stays within 64 bits exactly when v <= (max
    // - d) / 10.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// When the spans differ in length, only the common prefix is summed.
double weighted_sum(std::span<const float> weight, std::span<const float> values) {
  double s = 0.0;
  const std::size_t n = std::min(weight.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(weight[i]) * static_cast<double>(values[i]);
  return s;
}

// Clamping to [-30, 30] keeps exp between about 9.4e-14 and 1.1e13, so a single wild score cannot
// overflow the weighted total.
double clamped_exp(double x) { return std::exp(std::clamp(x, -30.0, 30.0)); }

// The sigmoid in the form that cannot overflow, with the exponent floored at
// -30 like every other exponential of a raw score.
double stable_sigmoid(double x) {
  // Each branch exponentiates a non-positive number, so e lies in (0, 1] and neither 1 + e nor e +
  // 1 can overflow.
  if (x >= 0.0) {
    const double e = std::exp(std::max(-x, -30.0));
    return 1.0 / (1.0 + e);
  }
  const double e = std::exp(std::max(x, -30.0));
  return e / (e + 1.0);
}

Result<double> logit_delta(std::span<const float> weight, std::span<const float> raw, double y_total,
                           double w_total) {
  // Outside this open interval no finite shift can match the positives, since each sigmoid lies
  // strictly between 0 and 1.
  if (!(y_total > 0.0 && y_total < w_total)) {
    return fail(CoreError::invalid_input(
        "logit-link reanchor requires observed positives strictly inside (0, total_weight)"));
  }
  const std::size_t n = std::min(weight.size(), raw.size());
  double lo = -60.0;
  double hi = 60.0;
  // The predicted positive total rises with the shift, so bisection converges; 96 halvings of a
  // width of 120 leave an interval far below float64 resolution. A root outside [-60, 60] ends at
  // the nearer endpoint.
  for (int step = 0; step < 96; ++step) {
    const double mid = (lo + hi) / 2.0;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      s += static_cast<double>(weight[i]) * stable_sigmoid(static_cast<double>(raw[i]) + mid);
    }
    // Too few predicted positives means the root lies above mid.
    if (y_total > s) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2.0;
}

}  // namespace

Result<std::vector<std::uint8_t>> resolve_monotone(const MonotoneMap& monotone, std::size_t n_axes) {
  std::vector<std::uint8_t> codes;
  FQ_TRY(guard_alloc("monotone codes", [&] { codes.assign(n_axes, kMonotoneNone); }));
  // Keys arrive in map order, so for two keys naming one axis the later one wins. A later None
  // leaves the earlier direction in place: with "f01" Increasing and "f1" None, axis 1 stays
  // Increasing.
  for (const auto& [key, direction] : monotone) {
    const std::optional<std::uint64_t> axis = parse_axis_key(key);
    if (!axis) {
      return fail(CoreError::invalid_config(
          fmt::cat("unknown monotone feature `", key, "`; expected default name f{axis}")));
    }
    if (*axis >= n_axes) {
      return fail(CoreError::invalid_config(
          fmt::cat("monotone feature `", key, "` is outside ", n_axes, " model axes")));
    }
    switch (direction) {
      case MonotoneDirection::Increasing:
        codes[*axis] = kMonotoneIncreasing;
        break;
      case MonotoneDirection::Decreasing:
        codes[*axis] = kMonotoneDecreasing;
        break;
      case MonotoneDirection::None:
        break;
    }
  }
  return codes;
}

Result<double> reanchor_delta(loss::Link link, std::span<const float> y, std::span<const float> weight,
                              std::span<const float> raw) {
  double w_total = 0.0;
  // The total is taken over every weight, while the weighted sums below stop at the shorter span.
  for (const float w : weight) w_total += static_cast<double>(w);
  if (!(std::isfinite(w_total) && w_total > 0.0)) {
    return fail(CoreError::invalid_input("reanchor requires positive finite total weight"));
  }
  const double y_total = weighted_sum(weight, y);
  if (!std::isfinite(y_total)) return fail(CoreError::invalid_input("reanchor observed total is not finite"));

  switch (link) {
    case loss::Link::Identity:
      // Mean weighted residual: unit weights, y of 3 and 5 and raw of 2 and 4 give (8 - 6) / 2 =
      // 1.
      return (y_total - weighted_sum(weight, raw)) / w_total;
    case loss::Link::Log: {
      if (!(y_total > 0.0)) {
        return fail(CoreError::invalid_input("log-link reanchor requires positive observed total"));
      }
      double s = 0.0;
      const std::size_t n = std::min(weight.size(), raw.size());
      for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(weight[i]) * clamped_exp(static_cast<double>(raw[i]));
      if (!(std::isfinite(s) && s > 0.0)) {
        return fail(CoreError::invalid_input("log-link reanchor predicted total must be positive and finite"));
      }
      // Multiplies every prediction by observed over predicted: an observed total of 6 against a
      // predicted 3 gives ln 2, about 0.693.
      return std::log(y_total / s);
    }
    case loss::Link::Logit:
      return logit_delta(weight, raw, y_total, w_total);
  }
  // Reached only for a link value outside the listed enumerators.
  return fail(CoreError::internal("reanchor link escaped"));
}

Result<float> reanchored_base(float f0, double delta) {
  const double base = static_cast<double>(f0) + delta;
  // The negated test also refuses a NaN sum.
  if (!(std::fabs(base) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    return fail(CoreError::invalid_input("reanchored intercept is not representable as f32"));
  }
  return static_cast<float>(base);
}

}  // namespace fq::engine
