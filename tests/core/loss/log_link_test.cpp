/*
 * Tests the log-link losses Poisson, Gamma and Tweedie, starting with Tweedie's rho check. It
 * covers init_score as the log of Σ w·y over Σ w·exposure, with its floor, its clamp and the order
 * of its failures, and then the per-row gradient, hessian and deviance. Deviance and the fused
 * pass check target ranges and refuse sums past float32, while grad_hess alone does not. Plain
 * float64 reference formulas, summed in one pass, must match the losses' results exactly.
 */
#include "core/loss/log_link.h"

#include <gtest/gtest.h>

#include "tests/core/loss/loss_fixture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace fq::loss {
namespace {

using namespace fq::loss::testing;

// Shared loss with rho 1.5; 1.5 is valid, so value() holds.
const Tweedie kTweedie = Tweedie::create(1.5f).value();

TEST(TweedieCreate, RhoMustLieStrictlyBetweenOneAndTwo) {
  struct Case {
    float rho;
    const char* text;
  };
  // Both bounds are excluded, and NaN, infinity and values outside the interval are refused; each
  // message prints rho in its shortest text.
  const std::vector<Case> bad{{1.0f, "1"}, {2.0f, "2"}, {kNaN, "NaN"}, {0.5f, "0.5"}, {kInf, "inf"}, {-1.5f, "-1.5"}};
  for (const Case& c : bad) {
    auto r = Tweedie::create(c.rho);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidConfig);
    EXPECT_EQ(r.error().message(), std::string("Tweedie rho must be in (1, 2) exclusive, got ") + c.text);
    EXPECT_FALSE(make_tweedie(c.rho).has_value());
  }
  auto ok = Tweedie::create(1.5f);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->rho(), 1.5f);
  EXPECT_EQ(ok->objective_tag().tweedie_rho, std::optional<float>(1.5f));
  // The float just above 1 passes: the bound is strict, with no margin.
  EXPECT_TRUE(Tweedie::create(std::nextafter(1.0f, 2.0f)).has_value());
}

TEST(LogLinkInit, LogOfTheRatioOfWeightedTargetsToExposure) {
  const Poisson poisson;
  // Σ w·y / Σ w = 2 / 2, and ln 1 = 0.
  EXPECT_EQ(poisson.init_score(Vec{0, 2}, Vec{1, 1}, std::nullopt).value(), 0.0);
  // All-zero targets give a ratio of 0, floored at 1e-12 before the log.
  EXPECT_EQ(poisson.init_score(Vec{0, 0, 0}, Vec{1, 2, 3}, std::nullopt).value(), std::log(1e-12));
  // (3·1 + 1·4) / (3 + 1) = 7/4.
  EXPECT_EQ(make_gamma()->init_score(Vec{1, 4}, Vec{3, 1}, std::nullopt).value(), std::log(7.0 / 4.0));
  // Exposures 2 and 4 with 3 events each: ln(6 / 6), with the exposures
  // recovered in float32 from float32 offsets.
  const Vec offset{std::log(2.0f), std::log(4.0f)};
  // Each exposure is e^offset computed in float32 and then widened.
  const double exposure = static_cast<double>(std::exp(offset[0])) + static_cast<double>(std::exp(offset[1]));
  const double expected = std::log(6.0 / exposure);
  EXPECT_EQ(poisson.init_score(Vec{3, 3}, Vec{1, 1}, offset).value(), expected);
  EXPECT_NEAR(expected, 0.0, 1e-6);
  // The exposure of an offset is clamped like any exponential: e^30 at most.
  const double big = static_cast<double>(std::exp(30.0f));
  // Offset 45 is clamped to 30, so Σ w·y = 2·10^12 over Σ w·e = 2·e^30.
  EXPECT_EQ(kTweedie.init_score(Vec{1e12f}, Vec{2}, Vec{45}).value(),
            std::log(2.0 * static_cast<double>(1e12f) / (2.0 * big)));
  // A ratio below 1e-12 is floored there.
  EXPECT_EQ(kTweedie.init_score(Vec{1}, Vec{2}, Vec{45}).value(), std::log(1e-12));
}

TEST(LogLinkInit, FailuresInTheirOrder) {
  const Poisson poisson;
  const Gamma gamma;
  struct Case {
    const Loss* loss;
    Vec y, w;
    std::optional<Vec> offset;
    std::string message;
  };
  const std::string sigma = " init_score: non-positive \u03a3 w\u00b7e (all-zero weights or non-positive exposure)";
  // The cases fix the order of checks: a bad offset is reported before a zero Σ w·e and before a
  // bad target, and a bad weight before a bad target. A zero weight, even -0, is valid; only the
  // total fails.
  const std::vector<Case> cases{
      {&poisson, {1, 2}, {0, 0}, std::nullopt, "poisson" + sigma},
      {&gamma, {1, 2}, {0, -0.0f}, Vec{0, 0}, "gamma" + sigma},
      {&kTweedie, {0}, {0}, std::nullopt, "tweedie" + sigma},
      {&poisson, {1, 2}, {0, 0}, Vec{0, kInf}, "poisson offset[1] must be finite, got inf"},
      {&poisson, {1, -1}, {1, 1}, std::nullopt, "poisson: y[1] must be >= 0, got -1"},
      {&kTweedie, {-0.5f}, {1}, std::nullopt, "tweedie: y[0] must be >= 0, got -0.5"},
      {&gamma, {1, 0}, {1, 1}, std::nullopt, "gamma: y[1] must be > 0, got 0"},
      {&gamma, {-0.0f}, {1}, std::nullopt, "gamma: y[0] must be > 0, got -0"},
      {&gamma, {0}, {1}, Vec{kNaN}, "gamma offset[0] must be finite, got NaN"},
      {&poisson, {-1}, {-1}, std::nullopt, "poisson weight[0] must be finite and >= 0, got -1"},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const float>> off;
    if (c.offset) off = std::span<const float>(*c.offset);
    EXPECT_EQ(message_of(c.loss->init_score(c.y, c.w, off)), c.message);
  }
  // -0 passes Poisson's y >= 0 check.
  EXPECT_TRUE(poisson.init_score(Vec{-0.0f, 1}, Vec{1, 1}, std::nullopt).has_value());
}

TEST(LogLinkRange, CheckedByDevianceAndFusedPassNotByGradHess) {
  const Poisson poisson;
  const Gamma gamma;
  struct Case {
    const Loss* loss;
    float y;
    std::string message;
  };
  // Each bad target sits in row 1 behind a valid row 0, so the message must name row 1.
  const std::vector<Case> cases{
      {&poisson, -2, "poisson: y[1] must be >= 0, got -2"},
      {&gamma, 0, "gamma: y[1] must be > 0, got 0"},
      {&gamma, -0.0f, "gamma: y[1] must be > 0, got -0"},
      {&kTweedie, -0.125f, "tweedie: y[1] must be >= 0, got -0.125"},
  };
  for (const Case& c : cases) {
    const Vec y{1, c.y}, raw{0, 0}, w{1, 1};
    GradHess gh;
    // grad_hess does not check the target range, so it succeeds on the same rows.
    EXPECT_TRUE(c.loss->grad_hess(y, raw, w, gh).has_value()) << c.message;
    EXPECT_EQ(message_of(c.loss->deviance(y, raw, w)), c.message);
    EXPECT_EQ(message_of(c.loss->grad_hess_and_deviance(y, raw, w, gh)), c.message);
  }
  // Zero targets are in range for Poisson and Tweedie and add no y·ln y term:
  // Poisson at raw 0 costs 2 · (0 - (0 - 1)) = 2 per unit weight.
  EXPECT_EQ(poisson.deviance(Vec{0, -0.0f}, Vec{0, 0}, Vec{1, 1}).value(), 4.0f);
  // Tweedie at raw 0, y = 0: 2 · (1 / (2 - rho)) = 4 for rho = 1.5.
  EXPECT_EQ(kTweedie.deviance(Vec{0}, Vec{0}, Vec{1}).value(), 4.0f);
}

TEST(LogLinkRows, ExponentialsAreClampedAtThirty) {
  const Poisson poisson;
  GradHess gh;
  ASSERT_TRUE(poisson.grad_hess(Vec{0, 0}, Vec{40, -40}, Vec{1, 1}, gh).has_value());
  EXPECT_EQ(gh.g[0], 10686474223616.0f);  // e^30 in float32, not e^40
  EXPECT_EQ(gh.h[0], 10686474223616.0f);
  // At raw -40 the clamp gives μ = e^-30; with y 0 and weight 1, g = μ.
  EXPECT_EQ(gh.g[1], std::exp(-30.0f));
  // Gamma's inverse mean is clamped the same way: q = e^30 at raw -40.
  ASSERT_TRUE(Gamma{}.grad_hess(Vec{2}, Vec{-40}, Vec{1}, gh).has_value());
  // g = (1 - y·q)·w, with y 2 and w 1.
  EXPECT_EQ(gh.g[0], 1.0f - 2.0f * 10686474223616.0f);
  // A weight large enough to overflow μ · w is refused.
  EXPECT_EQ(message_of(poisson.grad_hess(Vec{1, 1}, Vec{0, 30}, Vec{1, 1e30f}, gh)),
            "poisson grad_hess row 1 produced non-finite g/h: g=inf, h=inf");
}

TEST(LogLinkDeviance, SumBeyondFloat32IsRefusedByBothPasses) {
  // At raw 0 every exponential is 1: a zero-target row costs 2w under
  // Poisson and 4w under Tweedie 1.5, while g = w and h <= w stay finite in
  // float32. The sums are 2^128 and 2 * 2^128, finite only in float64.
  struct Case {
    const Loss* loss;
    Vec y, w;
    std::string message;
  };
  const Poisson poisson;
  // Poisson has one row of 2·2^127 = 2^128. Tweedie has two rows of 4·2^126 = 2^128 each, 2^129 in
  // all. Both exceed the float32 maximum, and the message prints the float64 sum in plain digits.
  const float w127 = std::ldexp(1.0f, 127), w126 = std::ldexp(1.0f, 126);
  const std::vector<Case> cases{
      {&poisson, {0}, {w127},
       "poisson deviance is not finite/representable as f32: 3402823669209385" + std::string(23, '0')},
      {&kTweedie, {0, 0}, {w126, w126},
       "tweedie deviance is not finite/representable as f32: 680564733841877" + std::string(24, '0')},
  };
  for (const Case& c : cases) {
    const Vec raw(c.y.size(), 0.0f);
    const auto dev = c.loss->deviance(c.y, raw, c.w);
    ASSERT_FALSE(dev.has_value()) << c.message;
    EXPECT_EQ(dev.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(dev.error().message(), c.message);
    GradHess gh;
    EXPECT_EQ(message_of(c.loss->grad_hess_and_deviance(c.y, raw, c.w, gh)), c.message);
    // grad_hess never sums the deviance, so the same rows pass it.
    EXPECT_TRUE(c.loss->grad_hess(c.y, raw, c.w, gh).has_value()) << c.message;
  }
}

// At raw ln 2 the test expects q = e^-raw to be exactly 0.5, so g = (1 - 2·0.5)·1 = 0 and h =
// 2·0.5·1 = 1.
TEST(LogLinkRows, GammaAtItsMeanHasZeroGradientAndDeviance) {
  const Gamma gamma;
  const Vec y{2}, raw{std::log(2.0f)}, w{1};
  GradHess gh;
  ASSERT_TRUE(gamma.grad_hess(y, raw, w, gh).has_value());
  EXPECT_EQ(gh.g[0], 0.0f);
  EXPECT_EQ(gh.h[0], 1.0f);
  EXPECT_EQ(gamma.deviance(y, raw, w).value(), 0.0f);
}

// Plain row-by-row evaluations of the deviance formulas, summed in one
// sequential float64 pass (inputs below one chunk).
float e32(float t) { return std::exp(std::min(std::max(t, -30.0f), 30.0f)); }

// 2w·(y·ln(y/μ) - (y - μ)), with the first term dropped when y is 0.
double ref_poisson(float y, float x, float w) {
  const double mu = e32(x);
  const double t = y > 0 ? y * std::log(y / mu) : 0.0;
  return 2 * static_cast<double>(w) * (t - (y - mu));
}
// 2w·((y/μ - 1) - ln(y/μ)); this needs y > 0, which the caller ensures with y_pos.
double ref_gamma(float y, float x, float w) {
  const double mu = e32(x);
  return 2 * static_cast<double>(w) * ((y / mu - 1) - std::log(y / mu));
}
// a and b clamp the scaled exponents (1-ρ)x and (2-ρ)x, not x itself. y^(2-ρ) is formed as
// exp((2-ρ)·ln y) in float64 and taken as 0 when y is 0.
double ref_tweedie(float y, float x, float w, float rho) {
  const double a = e32((1.0f - rho) * x);
  const double b = e32((2.0f - rho) * x);
  const double r = rho;
  const double y_pow = y > 0 ? std::exp(std::log(static_cast<double>(y)) * (2 - r)) : 0.0;
  return 2 * static_cast<double>(w) * (y_pow / ((1 - r) * (2 - r)) - y * a / (1 - r) + b / (2 - r));
}

TEST(LogLinkRows, MatchPlainRowByRowEvaluations) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(0, 1), x(-35, 35);
  const std::size_t n = 6000;
  Vec y(n), raw(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = i % 4 == 0 ? 0.0f : 5 * u(gen);
    // Every fifth row draws raw from [-35, 35) to reach the ±30 clamp; the rest stay within ±1.75.
    raw[i] = i % 5 == 0 ? x(gen) : x(gen) / 20;
    // Zero weights push every hessian onto the floor.
    w[i] = i % 7 == 3 ? 0.0f : 2 * u(gen);
  }
  // Gamma needs positive targets, so its copy turns each zero into 0.5.
  Vec y_pos = y;
  for (float& v : y_pos) v = v == 0 ? 0.5f : v;
  const float rho = 1.3f;
  const Tweedie tweedie = Tweedie::create(rho).value();
  double sp = 0, sg = 0, st = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sp += ref_poisson(y[i], raw[i], w[i]);
    sg += ref_gamma(y_pos[i], raw[i], w[i]);
    st += ref_tweedie(y[i], raw[i], w[i], rho);
  }
  // 6000 rows is under one chunk, so the loss adds the rows in the same single sequence and the
  // float casts must match exactly.
  EXPECT_EQ(Poisson{}.deviance(y, raw, w).value(), static_cast<float>(sp));
  EXPECT_EQ(Gamma{}.deviance(y_pos, raw, w).value(), static_cast<float>(sg));
  EXPECT_EQ(tweedie.deviance(y, raw, w).value(), static_cast<float>(st));

  GradHess gh, fused;
  ASSERT_TRUE(Poisson{}.grad_hess(y, raw, w, gh).has_value());
  EXPECT_EQ(Poisson{}.grad_hess_and_deviance(y, raw, w, fused).value(), static_cast<float>(sp));
  for (std::size_t i = 0; i < n; ++i) {
    const float mu = e32(raw[i]);
    const float g = (mu - y[i]) * w[i];
    // The hessian floor of 1e-16 applies after weighting, so zero-weight rows land on it.
    const float h = std::max(mu * w[i], 1e-16f);
    // Bit patterns, so a zero-weight row's signed zero counts too.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(gh.g[i]), std::bit_cast<std::uint32_t>(g)) << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(gh.h[i]), std::bit_cast<std::uint32_t>(h)) << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(fused.g[i]), std::bit_cast<std::uint32_t>(g)) << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(fused.h[i]), std::bit_cast<std::uint32_t>(h)) << i;
  }
  ASSERT_TRUE(tweedie.grad_hess(y, raw, w, gh).has_value());
  for (std::size_t i = 0; i < n; ++i) {
    const float a = e32((1.0f - rho) * raw[i]), b = e32((2.0f - rho) * raw[i]);
    ASSERT_EQ(gh.g[i], (b - y[i] * a) * w[i]) << i;
    // Tweedie's hessian is ((2-ρ)·b - (1-ρ)·y·a)·w, floored at 1e-16.
    ASSERT_EQ(gh.h[i], std::max(((2.0f - rho) * b - (1.0f - rho) * y[i] * a) * w[i], 1e-16f)) << i;
  }
  ASSERT_TRUE(Gamma{}.grad_hess(y_pos, raw, w, gh).has_value());
  for (std::size_t i = 0; i < n; ++i) {
    const float q = e32(-raw[i]);
    ASSERT_EQ(gh.g[i], (1.0f - y_pos[i] * q) * w[i]) << i;
    ASSERT_EQ(gh.h[i], std::max(y_pos[i] * q * w[i], 1e-16f)) << i;
  }
}

TEST(LogLinkConstants, PoissonStepCapIsFloat32SevenTenths) {
  const auto cap = Poisson{}.max_delta_step();
  ASSERT_TRUE(cap.has_value());
  // The cap is the float32 nearest 0.7, whose double value is 0.699999988079071.
  EXPECT_EQ(*cap, 0.7f);
  EXPECT_NEAR(static_cast<double>(*cap), 0.699999988079071, 1e-15);
  EXPECT_FALSE(Gamma{}.max_delta_step().has_value());
  EXPECT_FALSE(kTweedie.max_delta_step().has_value());
}

}  // namespace
}  // namespace fq::loss
