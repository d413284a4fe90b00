// The tags a model stores about its objective, and the inverse links.
//
// A model keeps only an `ObjectiveTag` naming its loss and link; scoring maps
// raw scores through `inverse_link`, which every consumer (losses, scoring,
// explanation) shares so that a prediction has one definition.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fq::loss {

enum class Link : std::uint8_t { Identity = 0, Log = 1, Logit = 2 };

enum class LossId : std::uint8_t { SquaredError = 0, Logistic = 1, Poisson = 2, Gamma = 3, Tweedie = 4, Softmax = 5 };

// The names documents and exports write for each variant, indexed by the
// enum's value.
inline constexpr std::array<std::string_view, 3> kLinkNames{"Identity", "Log", "Logit"};
inline constexpr std::array<std::string_view, 6> kLossNames{
    "SquaredError", "Logistic", "Poisson", "Gamma", "Tweedie", "Softmax"};

struct ObjectiveTag {
  Link link = Link::Identity;
  LossId loss = LossId::SquaredError;
  std::optional<float> tweedie_rho;  // present only for Tweedie
  bool operator==(const ObjectiveTag&) const = default;
};

// The evaluation measure that belongs to a loss; in memory only.
struct MetricId {
  enum class Kind : std::uint8_t {
    SquaredError = 0,
    LogisticDeviance = 1,
    PoissonDeviance = 2,
    GammaDeviance = 3,
    TweedieDeviance = 4,
  };
  Kind kind = Kind::SquaredError;
  float tweedie_rho = 0.0f;  // meaningful for TweedieDeviance only
  bool operator==(const MetricId&) const = default;
};

inline float clamp_raw(float x) { return x < -30.0f ? -30.0f : (x > 30.0f ? 30.0f : x); }

// exp of the raw score clamped to [-30, 30], in float32.
inline float exp_clamped(float x) { return std::exp(clamp_raw(x)); }

// The logistic sigmoid in float32, in the form that never overflows:
// 1 / (1 + e^-x) for x >= 0, e^x / (1 + e^x) below. Both halves take the same
// exponential, of x with its sign flipped when x >= 0 and clamped at -30, and
// differ only in the numerator. The sign picks the operands through bit masks
// rather than a branch (a ternary on floats compiles back into one), since
// random signs would mispredict half the time.
inline float sigmoid(float x) {
  const std::uint32_t upper = 0u - static_cast<std::uint32_t>(x >= 0.0f);  // all ones or zero
  const float t = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ (upper & 0x80000000u));
  const float e = std::exp(std::max(t, -30.0f));
  const float num = std::bit_cast<float>((std::bit_cast<std::uint32_t>(1.0f) & upper) |
                                         (std::bit_cast<std::uint32_t>(e) & ~upper));
  return num / (1.0f + e);
}

inline float inverse_link(Link link, float raw) {
  switch (link) {
    case Link::Identity:
      return raw;
    case Link::Log:
      return exp_clamped(raw);
    case Link::Logit:
      return sigmoid(raw);
  }
  return raw;
}

}  // namespace fq::loss
