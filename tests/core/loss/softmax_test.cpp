/*
 * Tests the softmax helpers of fq::loss. One group normalises a single row of raw scores into
 * probabilities. Another turns per-class score arrays into probabilities laid out row by row. The
 * rest derive one class's gradient and hessian from those probabilities, compute weighted
 * log-prior start scores, and take the weighted mean cross-entropy over chosen rows. The cases
 * cover the numeric guards: subtracting the largest score, clamping differences at -30, a uniform
 * fallback on a NaN sum and a hessian floor. They also cover the failures for an out-of-range
 * class or row and for a non-positive weight total.
 */
#include "core/loss/softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace fq::loss {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Softmax, RowProbabilities) {
  // The smallest relative weight a row keeps. In {0, 100} the difference 0 - 100 = -100 is clamped
  // to -30, so the small class gets exp(-30) against exp(0) = 1.
  const float tiny = std::exp(-30.0f);
  struct Case {
    const char* name;
    std::vector<float> raw;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"equal scores", {0.3f, 0.3f, 0.3f, 0.3f}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {"differences clamped at -30", {0.0f, 100.0f}, {tiny / (tiny + 1.0f), 1.0f / (tiny + 1.0f)}},
      // The largest is taken out first, so huge scores do not overflow.
      {"huge scores", {1e30f, 1e30f}, {0.5f, 0.5f}},
      {"a NaN sum gives 1/K", {kNaN, 1.0f, 2.0f}, {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> row = c.raw;
    softmax_row(row);
    // EXPECT_EQ compares floats exactly, so each expected value is built with the same float steps
    // the result should take.
    EXPECT_EQ(row, c.want);
  }
  // A two-class row in float64: 1 / (1 + e^-d).
  std::vector<float> row = {-0.5f, 1.25f};
  softmax_row(row);
  // With two classes, softmax of the larger score is the logistic of the difference, here 1.25 -
  // (-0.5) = 1.75.
  EXPECT_NEAR(row[1], 1.0 / (1.0 + std::exp(-1.75)), 1e-7);
  EXPECT_NEAR(row[0] + row[1], 1.0, 1e-7);
}

// An infinite largest score is taken as 0 and the difference to it is
// clamped: e = exp(clamp(inf - 0)) = exp(30) against exp(0 - 0) = 1.
TEST(Softmax, InfiniteScoreAgainstZero) {
  std::vector<float> row = {kInf, 0.0f};
  softmax_row(row);
  const float big = std::exp(30.0f);
  EXPECT_EQ(row, (std::vector<float>{big / (big + 1.0f), 1.0f / (big + 1.0f)}));
}

TEST(Softmax, ProbabilitiesAreRowMajorOverClassArrays) {
  // raw is indexed [class][row]: two class arrays of three rows each. Row i has scores i and 0, so
  // probs[2i] = e^i / (e^i + 1).
  const std::vector<std::vector<float>> raw = {{0.0f, 1.0f, 2.0f}, {0.0f, 0.0f, 0.0f}};
  std::vector<float> probs;
  ASSERT_TRUE(multiclass_softmax(raw, 3, probs));
  ASSERT_EQ(probs.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    const double e = std::exp(static_cast<double>(i));
    EXPECT_NEAR(probs[2 * i], e / (e + 1.0), 1e-7);
    EXPECT_NEAR(probs[2 * i + 1], 1.0 / (e + 1.0), 1e-7);
  }
  // Asking for 4 rows when each class array holds 3 is refused.
  EXPECT_FALSE(multiclass_softmax(raw, 4, probs));
}

TEST(Softmax, GradientsAndHessiansOfOneClass) {
  // Rows: label 0, 1, 1 with weights 2, 1, 0.5; class 1's probabilities
  // 0.25, 0.5, 1.0 (a certain row hits the hessian floor).
  const std::vector<float> probs = {0.75f, 0.25f, 0.5f, 0.5f, 0.0f, 1.0f};
  const std::vector<std::uint32_t> labels = {0, 1, 1};
  const std::vector<float> weight = {2.0f, 1.0f, 0.5f};
  GradHess gh;
  ASSERT_TRUE(fill_grad_hess_from_probs(probs, labels, weight, 1, 2, gh));
  // For class 1, g = w * (p - [label == 1]): 2 * 0.25 = 0.5, 1 * (0.5 - 1) = -0.5, 0.5 * (1 - 1) =
  // 0. h = w * p * (1 - p): 0.375 and 0.25, and row 2 gives 0, which is raised to the floor 1e-16.
  EXPECT_EQ(gh.g, (std::vector<float>{0.5f, -0.5f, 0.0f}));
  EXPECT_EQ(gh.h, (std::vector<float>{0.375f, 0.25f, 1e-16f}));
  ASSERT_TRUE(fill_grad_hess_from_probs(probs, labels, weight, 0, 2, gh));
  EXPECT_EQ(gh.g, (std::vector<float>{-0.5f, 0.5f, 0.0f}));
  // Class index 2 is out of range when there are two classes.
  EXPECT_FALSE(fill_grad_hess_from_probs(probs, labels, weight, 2, 2, gh));
}

TEST(Softmax, LogPriors) {
  const std::vector<std::uint32_t> labels = {0, 2, 2, 0, 2};
  const std::vector<float> weight = {1.0f, 0.5f, 0.5f, 2.0f, 1.0f};
  // Weighted class totals are 3 for class 0 and 2 for class 2, out of 5. Class 1 has no rows, so
  // its prior is floored at 1e-12 before the log.
  const auto f0 = multiclass_init(labels, weight, 3);
  ASSERT_TRUE(f0);
  EXPECT_EQ(*f0, (std::vector<double>{std::log(3.0 / 5.0), std::log(1e-12), std::log(2.0 / 5.0)}));
  // Weights that are all zero, and weights summing to -1, both give a total that is not positive.
  for (const std::vector<float>& w : {std::vector<float>{0, 0, 0, 0, 0}, std::vector<float>{0, 0, 0, 0, -1}}) {
    const auto none = multiclass_init(labels, w, 3);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().render(), "invalid input: multiclass init: non-positive total weight");
  }
  // Empty input has a total weight of 0 and fails the same way.
  const auto empty = multiclass_init({}, {}, 3);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().render(), "invalid input: multiclass init: non-positive total weight");
}

TEST(Softmax, DevianceIsTheWeightedMeanCrossEntropyOfTheListedRows) {
  // raw is [class][row]. Row 0 (label 1) scores own 1 against 0. Row 1 scores own 0 against 2. Row
  // 3 (label 0) scores own -1 against 3. Row 2 is not listed, so its weight of 9 does not count
  // and the divisor is 1 + 3 + 0.5 = 4.5.
  const std::vector<std::vector<float>> raw = {{0.0f, 2.0f, 5.0f, -1.0f}, {1.0f, 0.0f, 5.0f, 3.0f}};
  const std::vector<std::uint32_t> labels = {1, 1, 0, 0};
  const std::vector<float> weight = {1.0f, 3.0f, 9.0f, 0.5f};
  const std::vector<std::uint32_t> rows = {0, 1, 3};
  const auto ce = [](double own, double other) { return std::log(std::exp(own) + std::exp(other)) - own; };
  const double want = (1.0 * ce(1.0, 0.0) + 3.0 * ce(0.0, 2.0) + 0.5 * ce(-1.0, 3.0)) / 4.5;
  const auto d = multiclass_deviance_for_rows(raw, labels, weight, rows);
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, want, 1e-6);
  // An empty row list, and weights that are zero on every listed row, both leave no positive
  // total.
  for (const auto& [w, r] : {std::pair{std::vector<float>{1, 1, 1, 1}, std::vector<std::uint32_t>{}},
                             std::pair{std::vector<float>{0, 0, 1, 0}, rows}}) {
    const auto none = multiclass_deviance_for_rows(raw, labels, w, r);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().render(), "invalid input: multiclass deviance: non-positive total weight over eval rows");
  }
  // Row 4 is past the four rows.
  const std::vector<std::uint32_t> beyond = {4};
  EXPECT_FALSE(multiclass_deviance_for_rows(raw, labels, weight, beyond));
}

}  // namespace
}  // namespace fq::loss
