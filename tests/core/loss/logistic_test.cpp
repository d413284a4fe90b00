/*
 * Tests the logistic loss. It covers the log-odds starting score and the order in which its
 * failures are reported. It checks which operations enforce the [0, 1] target range, and how
 * float32 saturation and probability clamping affect the deviance. It confirms that soft labels
 * give zero deviance at their log-odds, and that the fused gradient/hessian/deviance pass matches
 * a row-by-row float64 reference. The reference repeats the ±30 sigmoid clamp, the [1e-12,
 * 0.999999999999] probability clamp and the 1e-16 hessian floor, so results are compared for exact
 * equality rather than within a tolerance.
 */
#include "core/loss/logistic.h"

#include <gtest/gtest.h>

#include "tests/core/loss/loss_fixture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace fq::loss {
namespace {

using namespace fq::loss::testing;


TEST(Logistic, InitScoreIsTheLogOddsOfTheWeightedMean) {
  const Logistic loss;
  // The weighted mean of y is (0·1 + 1·3) / 4 = 0.75, so its log-odds is ln(0.75 / 0.25) = ln 3.
  // On the next line every y is 0.5, so the log-odds is 0 whatever the weights.
  EXPECT_EQ(loss.init_score(Vec{0, 1}, Vec{1, 3}, std::nullopt).value(), std::log(3.0));
  EXPECT_EQ(loss.init_score(Vec{0.5f, 0.5f, 0.5f}, Vec{1, 2, 3}, std::nullopt).value(), 0.0);
  // Offsets are checked but do not move the logistic start.
  EXPECT_EQ(loss.init_score(Vec{0, 1}, Vec{1, 3}, Vec{5, -7}).value(), std::log(3.0));
}

TEST(Logistic, InitScoreFailuresInTheirOrder) {
  const Logistic loss;
  struct Case {
    const char* what;
    Vec y, w;
    std::optional<Vec> offset;
    std::string message;
  };
  // The messages fix the check order. Offsets are checked first, even when y[0] is NaN. Within a
  // row, y finiteness comes before the weight check, and rows are scanned in order so the first
  // bad row is reported. A bad weight is reported ahead of an out-of-range y. The all-zero-weight
  // error comes ahead of the class check. A positive row with weight 0 does not count as a
  // positive class.
  const std::vector<Case> cases{
      {"all negative", {0, 0, 0}, {1, 2, 3}, std::nullopt, "logistic: no positive (or no negative) class under w"},
      {"all positive", {1, 1}, {1, 2}, std::nullopt, "logistic: no positive (or no negative) class under w"},
      {"positives weighted 0", {0, 1, 0}, {1, 0, 2}, std::nullopt,
       "logistic: no positive (or no negative) class under w"},
      {"zero weights before classes", {0, 1}, {0, 0}, std::nullopt, "logistic init_score: all-zero weights"},
      {"target above 1", {0, 1.5f}, {1, 1}, std::nullopt, "logistic: y[1] must be in [0, 1], got 1.5"},
      {"target below 0", {-0.25f, 1}, {1, 1}, std::nullopt, "logistic: y[0] must be in [0, 1], got -0.25"},
      {"weight before range", {2}, {-1}, std::nullopt, "logistic weight[0] must be finite and >= 0, got -1"},
      {"nan target", {0, kNaN}, {1, 1}, std::nullopt, "logistic y[1] must be finite, got NaN"},
      {"infinite target", {kInf, 0}, {1, 1}, std::nullopt, "logistic y[0] must be finite, got inf"},
      {"negative infinite target", {1, -kInf}, {1, 1}, std::nullopt, "logistic y[1] must be finite, got -inf"},
      {"target before weight", {kNaN}, {-1}, std::nullopt, "logistic y[0] must be finite, got NaN"},
      {"first bad row wins", {0, 1, kNaN}, {1, -1, 1}, std::nullopt,
       "logistic weight[1] must be finite and >= 0, got -1"},
      {"nan offset with valid rows", {0, 1}, {1, 1}, Vec{0, kNaN}, "logistic offset[1] must be finite, got NaN"},
      {"offsets before rows", {kNaN, 1}, {1, 1}, Vec{0, kNaN}, "logistic offset[1] must be finite, got NaN"},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const float>> off;
    // The offset is wrapped as a span only when the case has one; nullopt means no offsets are
    // passed at all.
    if (c.offset) off = std::span<const float>(*c.offset);
    auto r = loss.init_score(c.y, c.w, off);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // -0.0 is a valid target.
  EXPECT_TRUE(loss.init_score(Vec{-0.0f, 1}, Vec{1, 1}, std::nullopt).has_value());
}

TEST(Logistic, TargetRangeIsCheckedByTheDevianceButNotByGradHess) {
  const Logistic loss;
  const Vec y{0, 1.5f}, raw{0, 0}, w{1, 1};
  GradHess gh;
  ASSERT_TRUE(loss.grad_hess(y, raw, w, gh).has_value());
  // At raw 0 the sigmoid is 0.5. Since grad_hess skips the range check, y = 1.5 flows straight
  // into g = (p − y)·w = −1.
  EXPECT_EQ(gh.g[1], (0.5f - 1.5f) * 1.0f);
  EXPECT_EQ(message_of(loss.deviance(y, raw, w)), "logistic: y[1] must be in [0, 1], got 1.5");
  EXPECT_EQ(message_of(loss.grad_hess_and_deviance(y, raw, w, gh)), "logistic: y[1] must be in [0, 1], got 1.5");
}

TEST(Logistic, SaturatedScores) {
  const Logistic loss;
  // p = 1 / (1 + e^-30) rounds to 1 in float32: g = (1 - y) · w, h floored.
  GradHess gh;
  ASSERT_TRUE(loss.grad_hess(Vec{0.25f}, Vec{100}, Vec{1}, gh).has_value());
  EXPECT_EQ(gh.g[0], 0.75f);
  // With p rounded to 1, (1 − p)·p·w is 0, and the hessian is lifted to the 1e-16 floor.
  EXPECT_EQ(gh.h[0], 1e-16f);
  // y = 1 at raw -50: p ≈ 9e-14 is clamped to 1e-12, so the row costs 2 ln(1e12).
  EXPECT_EQ(loss.deviance(Vec{1}, Vec{-50}, Vec{1}).value(), static_cast<float>(2.0 * std::log(1e12)));
  // y = 0 at raw 50: p rounds to 1 and is clamped to 0.999999999999.
  EXPECT_EQ(loss.deviance(Vec{0}, Vec{50}, Vec{3}).value(),
            static_cast<float>(6.0 * std::log(1.0 / (1.0 - 0.999999999999))));
}

TEST(Logistic, SoftLabelsHaveZeroDevianceOnlyAtTheirLogOdds) {
  const Logistic loss;
  const Vec y{0.5f, 0.5f}, w{1, 2};
  // At raw 0, p = 0.5 equals y in both rows, so both terms vanish. Moving either raw, even by
  // 0.01, makes the deviance positive.
  EXPECT_EQ(loss.deviance(y, Vec{0, 0}, w).value(), 0.0f);
  EXPECT_GT(loss.deviance(y, Vec{0.3f, 0}, w).value(), 0.0f);
  EXPECT_GT(loss.deviance(y, Vec{0, -0.01f}, w).value(), 0.0f);
}

// A plain row-by-row evaluation of the logistic formulas, for inputs below
// one chunk (one sequential sum).
struct Reference {
  // The exponent is clamped at −30 as in the code under test. For x >= 0 the form uses e^{−x}; for
  // negative x it uses e^x / (1 + e^x), so exp never receives a large positive argument.
  static float sigmoid(float x) {
    if (x >= 0) return 1.0f / (1.0f + std::exp(std::max(-x, -30.0f)));
    const float e = std::exp(std::max(x, -30.0f));
    return e / (1.0f + e);
  }
  static double deviance(const Vec& y, const Vec& raw, const Vec& w) {
    double sum = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      // The probability is clamped before taking logs, so a saturated row costs a finite amount
      // instead of infinity.
      const double p = std::min(std::max(static_cast<double>(sigmoid(raw[i])), 1e-12), 0.999999999999);
      const double yd = y[i];
      // y·ln(y/p) is taken as 0 at y = 0, its limit. The second term is likewise 0 at y = 1.
      const double a = yd > 0 ? yd * std::log(yd / p) : 0.0;
      const double b = 1 - yd > 0 ? (1 - yd) * std::log((1 - yd) / (1 - p)) : 0.0;
      sum += 2 * static_cast<double>(w[i]) * (a + b);
    }
    return sum;
  }
};

TEST(Logistic, MatchesAPlainRowByRowEvaluation) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> u(0, 1), x(-40, 40);
  const std::size_t n = 5000;
  Vec y(n), raw(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every third row gets a soft label in [0, 1]. The others get i % 3 − 1, which gives 0 for i %
    // 3 == 1 and 1 for i % 3 == 2.
    y[i] = i % 3 == 0 ? u(gen) : static_cast<float>(i % 3 - 1);
    // Even rows span [−40, 40], so many hit the ±30 exponent clamp and the probability clamp. Odd
    // rows stay within [−4, 4].
    raw[i] = i % 2 == 0 ? x(gen) : x(gen) / 10;
    w[i] = 2 * u(gen);
  }
  GradHess gh;
  const Logistic loss;
  const auto dev = loss.grad_hess_and_deviance(y, raw, w, gh);
  ASSERT_TRUE(dev.has_value());
  // Exact equality means the fused pass must produce the same float as one float64 sum rounded
  // once to float32.
  EXPECT_EQ(*dev, static_cast<float>(Reference::deviance(y, raw, w)));
  for (std::size_t i = 0; i < n; ++i) {
    const float p = Reference::sigmoid(raw[i]);
    ASSERT_EQ(gh.g[i], (p - y[i]) * w[i]) << i;
    // The hessian is formed as (1 − p)·(w·p) in that order and then floored. Exact comparison
    // depends on that float association.
    ASSERT_EQ(gh.h[i], std::max((1 - p) * (w[i] * p), 1e-16f)) << i;
  }
}

}  // namespace
}  // namespace fq::loss
