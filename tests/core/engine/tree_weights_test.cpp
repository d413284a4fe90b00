/*
 * Tests the per-iteration tree weighting helpers: the DART drop mask and its normalisation, raw
 * predictions with dropped trees removed, and the AGBM momentum and alpha combination. Each helper
 * returns a Result, and the tests check both values and exact error texts. depth1 builds one-split
 * trees, so expected outputs can be worked out by hand. Alphas are changed in place by
 * apply_dart_normalization, and later checks in the same test read those changed values.
 */
#include "core/engine/tree_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/splitmix.h"

namespace fq::engine {
namespace {

using fq::testing::kGoldenRatio;
using fq::testing::kItemStride;
using fq::testing::splitmix;

// Traced from RawMinusDropped: rows whose bin is at most bin_le land in leaves[1] (low), all
// others in leaves[0] (high). Alpha is the tree's scale.
ScaledTree depth1(std::uint32_t axis, std::uint8_t bin_le, float low, float high, float alpha) {
  ScaledTree st;
  st.alpha = alpha;
  st.tree.splits = {{axis, bin_le, false}};
  st.tree.depth = 1;
  st.tree.leaves[0] = high;
  st.tree.leaves[1] = low;
  return st;
}

TEST(DartDropMask, DropsWhereTheRateExceedsTheSeededDraw) {
  const std::uint64_t seed = 3;
  const std::uint32_t r = 7;
  const float rate = 0.3f;
  // One mask byte per tree of iteration r, here 200 trees.
  const auto mask = dart_drop_mask(rate, seed, r, 200).value();
  ASSERT_EQ(mask.size(), 200u);
  std::size_t dropped = 0;
  for (std::uint64_t t = 0; t < 200; ++t) {
    // Recomputes the draw for tree t by hashing the seed, a fixed constant, r times kGoldenRatio
    // and t times kItemStride.
    const std::uint64_t z = splitmix(seed ^ 0x3B69F3FBCA42480FULL ^ (r * kGoldenRatio) ^ (t * kItemStride));
    // Keeping 53 bits and adding one, then dividing by 2^53, gives u in (0, 1], never zero.
    const double u = static_cast<double>((z >> 11) + 1) / 9007199254740992.0;
    // A tree drops only when rate > u strictly, so rate 0 can never drop one.
    EXPECT_EQ(mask[t], static_cast<double>(rate) > u ? 1 : 0) << t;
    dropped += mask[t];
  }
  // The expected count is 0.3 x 200 = 60; the 30 to 90 band catches a draw that ignores the rate.
  EXPECT_GT(dropped, 30u);
  EXPECT_LT(dropped, 90u);
  // An absent rate means no dropout at all, giving an empty mask rather than all zeros.
  EXPECT_TRUE(dart_drop_mask(std::nullopt, seed, r, 200).value().empty());
  EXPECT_TRUE(dart_drop_mask(rate, seed, 0, 0).value().empty());  // iteration 0 has nothing to drop
  const auto none = dart_drop_mask(0.0f, seed, r, 50).value();
  EXPECT_EQ(none, std::vector<std::uint8_t>(50, 0));
}

TEST(DartNormalization, ThreeDroppedTreesTakeThreeQuartersAndTheNewOneAQuarter) {
  std::vector<ScaledTree> trees = {depth1(0, 1, 1, 2, 1.0f), depth1(0, 1, 1, 2, 0.5f), depth1(0, 1, 1, 2, 2.0f),
                                   depth1(0, 1, 1, 2, 1.0f)};
  const std::vector<std::uint8_t> mask = {1, 1, 0, 1};
  EXPECT_EQ(apply_dart_normalization(trees, mask, true).value(), 0.25f);
  EXPECT_EQ(trees[0].alpha, 0.75f);
  EXPECT_EQ(trees[1].alpha, 0.375f);
  EXPECT_EQ(trees[2].alpha, 2.0f);
  EXPECT_EQ(trees[3].alpha, 0.75f);
  // Without normalisation, or with nothing dropped, nothing changes.
  EXPECT_EQ(apply_dart_normalization(trees, mask, false).value(), 1.0f);
  // The check that follows reads trees[0] again, showing that neither no-op call touched the
  // alphas.
  EXPECT_EQ(apply_dart_normalization(trees, std::vector<std::uint8_t>(4, 0), true).value(), 1.0f);
  EXPECT_EQ(trees[0].alpha, 0.75f);
  EXPECT_EQ(apply_dart_normalization(trees, std::vector<std::uint8_t>(3, 1), true).error().render(),
            "shape mismatch: DART normalization mask length does not match tree count");
}

TEST(RawMinusDropped, SubtractsTheDroppedTreesInFloat64) {
  data::BinnedMatrix m;
  // Axis 0 holds bins 1, 2, 0 and 2 for the four rows.
  testing::add_axis(m, {1, 2, 0, 2}, 4, 0);
  const std::vector<ScaledTree> trees = {depth1(0, 1, 0.5f, -0.25f, 1.0f), depth1(0, 1, 2.0f, 4.0f, 0.5f)};
  const std::vector<float> raw = {10.0f, 20.0f, 30.0f, 40.0f};
  // Tree 1 dropped: rows in its low bin lose 0.5 x 2, the others 0.5 x 4.
  EXPECT_EQ(raw_minus_dropped(raw, m, trees, std::vector<std::uint8_t>{0, 1}).value(),
            (std::vector<float>{9.0f, 18.0f, 28.0f, 38.0f}));
  EXPECT_EQ(raw_minus_dropped(raw, m, trees, std::vector<std::uint8_t>{0, 0}).value(), raw);
  EXPECT_EQ(raw_minus_dropped(raw, m, trees, std::vector<std::uint8_t>{1}).error().render(),
            "shape mismatch: DART drop mask length does not match tree count");
  // 3e38 minus -3e38 is 6e38: finite in float64 but beyond the float maximum of about 3.4e38, so
  // narrowing back is refused.
  const std::vector<float> huge = {3e38f, 3e38f, 3e38f, 3e38f};
  const std::vector<ScaledTree> negative = {depth1(0, 1, -3e38f, -3e38f, 1.0f)};
  EXPECT_EQ(raw_minus_dropped(huge, m, negative, std::vector<std::uint8_t>{1}).error().render(),
            "invalid input: DART dropout raw is not finite/representable as f32");
}

TEST(Nesterov, MomentumAndCombinedAlphas) {
  EXPECT_EQ(nesterov_momentum(0), 0.0f);
  // Iteration 1 gives one third.
  EXPECT_EQ(nesterov_momentum(1), 1.0f - 2.0f / 3.0f);
  // x = 0 leaves every alpha as it is.
  const std::vector<float> current = {1.0f, 0.5f, 2.0f};
  EXPECT_EQ(combine_alphas(current, std::vector<float>{3.0f, 3.0f}, 0.0f).value(), current);
  // current (1 + x) - previous x, previous 0 beyond its length.
  EXPECT_EQ(combine_alphas(current, std::vector<float>{2.0f}, 0.5f).value(),
            (std::vector<float>{1.0f * 1.5f - 2.0f * 0.5f, 0.5f * 1.5f, 2.0f * 1.5f}));
  EXPECT_EQ(combine_alphas(std::vector<float>{1.0f}, current, 0.5f).error().render(),
            "internal bug: AGBM previous alpha vector longer than current");
  // 3e38 x (1 + 1) overflows float, so the result is rejected.
  EXPECT_EQ(combine_alphas(std::vector<float>{3e38f}, {}, 1.0f).error().render(),
            "invalid input: AGBM combined alpha is not finite");
  std::vector<ScaledTree> trees = {depth1(0, 1, 1, 2, std::numeric_limits<float>::infinity())};
  EXPECT_EQ(collect_tree_alphas(trees).error().render(), "invalid input: AGBM tree alpha must be finite");
  EXPECT_EQ(set_tree_alphas(trees, std::vector<float>{1.0f, 2.0f}).error().render(),
            "shape mismatch: AGBM alpha vector length does not match tree count");
  // set_tree_alphas checks the length first and then the finiteness of each value.
  EXPECT_EQ(set_tree_alphas(trees, std::vector<float>{std::nanf("")}).error().render(),
            "invalid input: AGBM alpha must be finite");
}

}  // namespace
}  // namespace fq::engine
