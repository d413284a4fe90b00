/*
 * Checks that the shared sigmoid matches a two-branch reference bit for bit. The inputs are edge
 * values — signed zeros, ±30 and their neighbours toward zero, ±31, infinities, the largest finite
 * floats, denormals and NaNs of both signs — plus 20000 random points. Each branch of the
 * reference clamps the exponent at −30, so inputs beyond ±30 saturate identically.
 */
#include "core/loss/objective.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace fq::loss {
namespace {

// The sigmoid as two branches on the sign of x, each with its own clamp.
float two_branch_sigmoid(float x) {
  if (x >= 0.0f) {
    const float m = -x < -30.0f ? -30.0f : -x;
    return 1.0f / (1.0f + std::exp(m));
  }
  const float e = std::exp(x < -30.0f ? -30.0f : x);
  return e / (1.0f + e);
}

TEST(Sigmoid, SameBitsAsTheTwoBranchForm) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // nextafter gives the float just inside ±30 toward zero, and 1e-45 rounds to the smallest
  // positive denormal.
  std::vector<float> xs{0.0f,    -0.0f,   30.0f,  -30.0f,  std::nextafter(30.0f, 0.0f), std::nextafter(-30.0f, 0.0f),
                        31.0f,   -31.0f,  kInf,   -kInf,   1e-45f,                      -1e-45f,
                        1e-8f,   -1e-8f,  0.5f,   -0.5f,   std::numeric_limits<float>::max(),
                        -std::numeric_limits<float>::max(), nan, -nan};
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> wide(-40.0f, 40.0f);
  std::uniform_real_distribution<float> narrow(-1.0f, 1.0f);
  // Even draws span [−40, 40], reaching the clamp; odd draws stay in [−1, 1].
  for (int i = 0; i < 20000; ++i) xs.push_back(i % 2 == 0 ? wide(gen) : narrow(gen));
  for (const float x : xs) {
    // The results are compared as integers so that signed zeros and NaN results must match
    // exactly, which float == cannot check.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sigmoid(x)), std::bit_cast<std::uint32_t>(two_branch_sigmoid(x))) << x;
  }
}

}  // namespace
}  // namespace fq::loss
