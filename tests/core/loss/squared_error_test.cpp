/*
 * Tests SquaredError's gradient and hessian, its start score and deviance, a gradient-only refill
 * that keeps an existing hessian, and per-leaf sums over listed rows. The cases show the 1e-16
 * hessian floor for zero and negative-zero weights. They show the errors that name the row whose
 * gradient overflowed, and a deviance accumulated in float64 and refused when it cannot fit a
 * float. They also pin the order in which the aggregate checks its inputs and reports the first
 * failure.
 */
#include "core/loss/squared_error.h"

#include <gtest/gtest.h>

#include "tests/core/loss/loss_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace fq::loss {
namespace {

using namespace fq::loss::testing;


TEST(SquaredError, GradHessIsResidualTimesWeightWithTheWeightAsHessian) {
  const SquaredError se;
  // g = w * (raw - y): 2 * 2 = 4, 0.5 * (-3) = -1.5, and the last two weights give zeros. h is the
  // weight, except that 0 and -0 are raised to 1e-16.
  const Vec y{1, 2, 5, 0}, raw{3, -1, 5, 2}, w{2, 0.5f, 0, -0.0f};
  GradHess gh;
  ASSERT_TRUE(se.grad_hess(y, raw, w, gh).has_value());
  EXPECT_EQ(gh.g, (Vec{4, -1.5f, 0, 0}));
  EXPECT_EQ(gh.h, (Vec{2, 0.5f, 1e-16f, 1e-16f}));
}

TEST(SquaredError, OverflowingGradientIsRejected) {
  const SquaredError se;
  // In row 1, raw - y = 3e38 - (-3e38) = 6e38, which overflows float32 to inf.
  const Vec y{0, -3e38f}, raw{0, 3e38f}, w{1, 1};
  GradHess gh;
  EXPECT_EQ(message_of(se.grad_hess(y, raw, w, gh)),
            "squared-error grad_hess row 1 produced non-finite g/h: g=inf, h=1");
  // With h already one entry per row, only g is recomputed, with its own text.
  EXPECT_EQ(message_of(se.fill_grad_reusing_hessian(y, raw, w, gh)),
            "squared-error grad row 1 produced non-finite g: g=inf");
}

TEST(SquaredError, InitScoreIsTheWeightedMeanOfTargetMinusOffset) {
  const SquaredError se;
  // The second vector is the weight and the third an optional offset. Here (2 - 1 + 4 - 1) / 2 =
  // 2. In the last case only row 1 has weight, giving 2 - (-1) = 3.
  EXPECT_EQ(se.init_score(Vec{2, 4}, Vec{1, 1}, Vec{1, 1}).value(), 2.0);
  EXPECT_EQ(se.init_score(Vec{1, 2, 6}, Vec{1, 1, 2}, std::nullopt).value(), 3.75);  // (1 + 2 + 12) / 4
  EXPECT_EQ(se.init_score(Vec{1, 2}, Vec{0, 1}, Vec{0.5f, -1}).value(), 3.0);
}

TEST(SquaredError, DevianceIsHalfTheWeightedResidualSumOfSquares) {
  const SquaredError se;
  // 0.5 * (1² + 3²) = 5.
  EXPECT_EQ(se.deviance(Vec{1, 3}, Vec{0, 0}, Vec{1, 1}).value(), 5.0f);
  // 0.5 · (2 · 1.5² + 0 · 100²) = 2.25; not divided by Σ w.
  EXPECT_EQ(se.deviance(Vec{0.5f, 0}, Vec{2, 100}, Vec{2, 0}).value(), 2.25f);
  // 0.5 · (2^100)² = 2^199 is finite in float64 but not as float32.
  const float big = std::ldexp(1.0f, 100);
  EXPECT_EQ(message_of(se.deviance(Vec{0}, Vec{big}, Vec{1})),
            "squared-error deviance is not finite/representable as f32: 8034690221294951" + std::string(44, '0'));
}

TEST(SquaredError, DevianceSumsInFloat64) {
  // Independent float64 reference: residuals formed in float64.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-10, 10);
  Vec y(20000), raw(20000), w(20000);
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = u(gen);
    raw[i] = u(gen);
    w[i] = std::fabs(u(gen));
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double r = static_cast<double>(raw[i]) - static_cast<double>(y[i]);
    sum += static_cast<double>(w[i]) * (r * r);
  }
  // Equality holds only if the result matches, bit for bit, a float64 row-order sum rounded once
  // to float.
  EXPECT_EQ(SquaredError{}.deviance(y, raw, w).value(), static_cast<float>(0.5 * sum));
}

TEST(SquaredError, ReusingTheHessianKeepsHBitForBit) {
  const SquaredError se;
  const Vec y{1, 2, 3}, raw{2, 2, 0}, w{1, 2, 0};
  // A fresh buffer has no h: both are computed.
  GradHess fresh;
  ASSERT_TRUE(se.fill_grad_reusing_hessian(y, raw, w, fresh).has_value());
  EXPECT_EQ(fresh.g, (Vec{1, 0, 0}));
  EXPECT_EQ(fresh.h, (Vec{1, 2, 1e-16f}));
  // h of n entries is kept as it is, whatever it holds; g is resized.
  GradHess kept;
  kept.g = {9};
  // -kNaN is a NaN, so h is compared as raw bits copied with memcpy (12 bytes, three floats),
  // since NaN never equals itself.
  kept.h = {42, -kNaN, 7};
  std::vector<std::uint32_t> before(3);
  std::memcpy(before.data(), kept.h.data(), 12);
  ASSERT_TRUE(se.fill_grad_reusing_hessian(y, raw, w, kept).has_value());
  EXPECT_EQ(kept.g, (Vec{1, 0, 0}));
  std::vector<std::uint32_t> after(3);
  std::memcpy(after.data(), kept.h.data(), 12);
  EXPECT_EQ(before, after);
  // Any other h length gets the full grad_hess.
  GradHess longer;
  // An h of 4 entries for 3 rows is not one entry per row, so both g and h are recomputed.
  longer.h = {5, 5, 5, 5};
  ASSERT_TRUE(se.fill_grad_reusing_hessian(y, raw, w, longer).has_value());
  EXPECT_EQ(longer.h, (Vec{1, 2, 1e-16f}));
}

TEST(SquaredError, AggregateSumsTheListedRowsOnly) {
  const SquaredError se;
  // Row 3 is invalid but never listed, so it is never read.
  const Vec y{1, 2, 3, kNaN}, raw{2, 0, 3.5f, 0}, w{1, 2, 4, 1};
  // g = [1, -4, 2], h = [1, 2, 4]; rows has one pair more than leaf.
  const std::vector<std::uint32_t> rows{0, 2, 1, 2, 0};
  const std::vector<std::uint8_t> leaf{5, 5, 0, 7};
  GradHess scratch;
  scratch.g = {123};
  auto sums = se.grad_hess_aggregate(y, raw, w, rows, leaf, scratch);
  ASSERT_TRUE(sums.has_value());
  LeafSums expected;
  expected.g[5] = 1 + 2;
  expected.h[5] = 1 + 4;
  expected.g[0] = -4;
  expected.h[0] = 2;
  expected.g[7] = 2;
  expected.h[7] = 4;
  EXPECT_EQ(sums->g, expected.g);
  EXPECT_EQ(sums->h, expected.h);
  // The scratch buffer comes back untouched.
  EXPECT_EQ(scratch.g, Vec{123});
  EXPECT_TRUE(scratch.h.empty());
}

TEST(SquaredError, AggregateFailuresInTheirOrder) {
  const SquaredError se;
  const Vec y{1, kNaN, 0}, raw{0, 0, 3e38f}, w{1, 1, 1}, short2{0, 0};
  const Vec y_big{0, 0, -3e38f};
  GradHess scratch;
  struct Case {
    const char* what;
    const Vec &y, &raw, &w;
    std::vector<std::uint32_t> rows;
    std::vector<std::uint8_t> leaf;
    CoreError::Kind kind;
    std::string message;
  };
  // A listed row past y, raw or weight is an Internal error. A NaN target or an overflowing g
  // (6e38 in row 2) is InvalidInput and is reported before an out-of-range leaf id.
  const std::vector<Case> cases{
      {"y row", y, raw, w, {0, 3}, {0, 0}, CoreError::Kind::Internal, "se grad_hess_aggregate y row escaped"},
      {"raw row", y, short2, w, {2}, {0}, CoreError::Kind::Internal, "se grad_hess_aggregate raw row escaped"},
      {"weight row", y, raw, short2, {2}, {0}, CoreError::Kind::Internal, "se grad_hess_aggregate weight row escaped"},
      {"row check before leaf", y, raw, w, {1}, {8}, CoreError::Kind::InvalidInput,
       "squared-error y[1] must be finite, got NaN"},
      {"g check before leaf", y_big, raw, w, {2}, {9}, CoreError::Kind::InvalidInput,
       "squared-error grad_hess row 2 produced non-finite g/h: g=inf, h=1"},
      {"leaf", y, raw, w, {0}, {8}, CoreError::Kind::Internal, "se grad_hess_aggregate g leaf escaped"},
  };
  for (const Case& c : cases) {
    auto r = se.grad_hess_aggregate(c.y, c.raw, c.w, c.rows, c.leaf, scratch);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace fq::loss
