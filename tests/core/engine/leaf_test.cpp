#include "core/engine/leaf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <random>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/isa_sweep.h"

namespace fq::engine {
namespace {

using testing::add_axis;
using testing::all_rows;
using testing::status_of;

constexpr float kF32Max = std::numeric_limits<float>::max();

loss::GradHess grad_hess(std::vector<float> g, std::vector<float> h) { return loss::GradHess{std::move(g), std::move(h)}; }

// Depth 1: leaf 1 holds rows 0 and 1 with G = 10, H = 4; leaf 0 has no rows.
struct NewtonCase {
  const char* what;
  LeafParams p;
  float leaf1;
};

TEST(LeafValues, NewtonStepWithL1L2AndTheStepCapBeforeShrinkage) {
  const loss::GradHess gh = grad_hess({6, 4}, {1, 3});
  const std::vector<std::uint8_t> leaf_map{1, 1};
  const std::vector<NewtonCase> cases{
      {"plain: -10 / 5 * 0.1", {1.0, 0.0, 0.1, std::nullopt}, -0.2f},
      {"l1 2: -8 / 5 * 0.1", {1.0, 2.0, 0.1, std::nullopt}, -0.16f},
      {"l1 12 swallows G", {1.0, 12.0, 0.1, std::nullopt}, 0.0f},
      // Capping after the shrinkage would leave -0.2 untouched.
      {"cap 1: step -2 capped to -1, then * 0.1", {1.0, 0.0, 0.1, 1.0}, -0.1f},
      {"cap above the step changes nothing", {1.0, 0.0, 0.1, 2.5}, -0.2f},
      {"lambda -4: H + lambda <= 0 gives 0", {-4.0, 0.0, 0.1, std::nullopt}, 0.0f},
  };
  for (const NewtonCase& c : cases) {
    const auto v = leaf_values(gh, all_rows(2), leaf_map, c.p, 1);
    ASSERT_TRUE(v.has_value()) << c.what;
    EXPECT_EQ((*v)[1], c.leaf1) << c.what;
    EXPECT_EQ((*v)[0], 0.0f) << c.what << ": empty leaf";
    for (std::size_t l = 2; l < 8; ++l) EXPECT_EQ((*v)[l], 0.0f) << c.what << ": unreachable leaf " << l;
  }
  // The soft threshold keeps the sign of G: -10 with l1 2 gives +0.16.
  const loss::GradHess neg = grad_hess({-6, -4}, {1, 3});
  EXPECT_EQ((*leaf_values(neg, all_rows(2), leaf_map, {1.0, 2.0, 0.1, std::nullopt}, 1))[1], 0.16f);
  // lambda 0 and a leaf with no rows: 0, not NaN.
  EXPECT_EQ((*leaf_values(gh, all_rows(2), leaf_map, {0.0, 0.0, 1.0, std::nullopt}, 1))[0], 0.0f);
  // With lambda > 0 the empty leaf keeps what -0 / (0 + lambda) gives: -0.
  // Unreachable leaves are not computed and stay +0.
  const LeafValues empty = *leaf_values(gh, all_rows(2), leaf_map, {1.0, 0.5, 0.1, std::nullopt}, 1);
  EXPECT_TRUE(std::signbit(empty[0]));
  EXPECT_FALSE(std::signbit(empty[2]));
}

TEST(LeafValues, OnlyListedRowsCountAndUnrepresentableValuesFail) {
  // Row 2 is not listed: leaf 0 is -(1 + 3) / (2 + 1).
  const loss::GradHess gh = grad_hess({1, 3, 100}, {1, 1, 1});
  const std::vector<std::uint8_t> leaf_map{0, 0, 0};
  const std::vector<std::uint32_t> rows{0, 1};
  EXPECT_EQ((*leaf_values(gh, rows, leaf_map, {1.0, 0.0, 1.0, std::nullopt}, 1))[0], static_cast<float>(-4.0 / 3.0));

  // -(-FLT_MAX) / (0 + 1) is the largest float32 exactly: accepted. Any
  // shrinkage above 1 pushes it beyond.
  const loss::GradHess edge = grad_hess({-kF32Max}, {0});
  const std::vector<std::uint8_t> one{0};
  EXPECT_EQ((*leaf_values(edge, all_rows(1), one, {1.0, 0.0, 1.0, std::nullopt}, 1))[0], kF32Max);
  const auto over = leaf_values(edge, all_rows(1), one, {1.0, 0.0, 1.0000001, std::nullopt}, 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().render(), "invalid input: Newton leaf value is not finite/representable as f32");
  // G = 1.2e39 over a tiny hessian: finite in float64, far beyond float32.
  const loss::GradHess huge = grad_hess({3e38f, 3e38f, 3e38f, 3e38f}, {1e-30f, 0, 0, 0});
  const auto big = leaf_values(huge, all_rows(4), std::vector<std::uint8_t>(4, 0), {0.0, 0.0, 1.0, std::nullopt}, 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), CoreError::Kind::InvalidInput);

  // Defects: a leaf beyond 2^depth, a row beyond the leaf map.
  const std::vector<std::uint8_t> deep{2, 0, 0};
  EXPECT_EQ(leaf_values(gh, rows, deep, {}, 1).error().message(), "leaf id out of range in leaf_values");
  const std::vector<std::uint32_t> far{5};
  EXPECT_EQ(leaf_values(gh, far, leaf_map, {}, 1).error().message(), "leaf map");
}

class LeafSumPaths : public ::fq::testing::IsaSweep {};

// Each leaf's G and H are float64 sums in row-list order, on every path. The
// last two rows of every leaf in the list carry +2^60 and -2^60: in list
// order they absorb the small gradients before them and cancel to 0, in any
// other order the small ones survive. A leaf whose every g is -0 and an empty
// leaf both give -0 (G stays +0); a leaf with an infinite h gives a zero
// whose sign is that of -G. Every depth, so that each leaf count is checked.
TEST_P(LeafSumPaths, EachLeafSumsItsRowsInListOrder) {
  for (unsigned depth = 1; depth <= 3; ++depth) {
    const std::size_t n_leaves = std::size_t{1} << depth;
    std::mt19937 gen(11 + depth);
    const std::size_t n = 5000;
    std::vector<float> g(n), h(n);
    std::vector<std::uint8_t> leaf_map(n);
    for (std::size_t r = 0; r < n; ++r) {
      // At depth 3, leaves 0..6 get rows and leaf 7 stays empty.
      leaf_map[r] = static_cast<std::uint8_t>(gen() % (depth == 3 ? 7 : n_leaves));
      h[r] = 0.25f * static_cast<float>(1 + gen() % 5);
    }
    std::vector<std::uint32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0u);
    std::shuffle(rows.begin(), rows.end(), gen);
    rows.resize(4000);
    std::array<std::size_t, 8> left{};
    for (const std::uint32_t r : rows) ++left[leaf_map[r]];
    for (const std::uint32_t r : rows) {
      const std::size_t k = --left[leaf_map[r]];
      g[r] = leaf_map[r] == 5 ? -0.0f : k == 1 ? 0x1p60f : k == 0 ? -0x1p60f : 0.25f * static_cast<float>(gen() % 9);
      if (leaf_map[r] == 6 && k == 2) h[r] = std::numeric_limits<float>::infinity();
    }
    const loss::GradHess gh = grad_hess(g, h);
    std::array<double, 8> gs{}, hs{};
    for (const std::uint32_t r : rows) {
      gs[leaf_map[r]] += static_cast<double>(g[r]);
      hs[leaf_map[r]] += static_cast<double>(h[r]);
    }
    const LeafParams p{1.0, 0.0, 1.0, std::nullopt};
    const auto values = leaf_values(gh, rows, leaf_map, p, depth, GetParam());
    ASSERT_TRUE(values.has_value()) << values.error().render();
    for (std::size_t l = 0; l < 8; ++l) {
      const float want = l < n_leaves ? static_cast<float>(-gs[l] / (hs[l] + 1.0)) : 0.0f;
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*values)[l]), std::bit_cast<std::uint32_t>(want))
          << "depth " << depth << " leaf " << l;
    }
    if (depth == 3) {
      EXPECT_TRUE(std::signbit((*values)[5]) && std::signbit((*values)[7]) && (*values)[6] == 0.0f);
    }
  }
}

// A bad row is reported by every path with the text of the first bad row in
// list order, wherever it sits in the list. Rows 10..69 are fine; row 3
// holds `leaf3`; row 100 is past the leaf map; with a short h, row 99 is past
// h.
TEST_P(LeafSumPaths, TheFirstBadRowNamesTheDefect) {
  struct Case {
    unsigned depth;
    std::vector<std::uint32_t> before, after;  // around rows 10..69
    std::uint8_t leaf3;
    bool short_h;
    const char* message;
  };
  const Case cases[] = {
      {1, {}, {100}, 0, false, "leaf map"},
      {3, {100}, {}, 0, false, "leaf map"},
      {1, {}, {3}, 2, false, "leaf id out of range in leaf_values"},
      {2, {3}, {}, 4, false, "leaf id out of range in leaf_values"},
      {3, {}, {3}, 255, false, "leaf id out of range in leaf_values"},
      {2, {}, {99}, 0, true, "gh.h"},
      {3, {3}, {100}, 8, false, "leaf id out of range in leaf_values"},
      {1, {99}, {3}, 2, true, "gh.h"},
  };
  for (const Case& c : cases) {
    const std::vector<float> g(100, 0.5f), h(c.short_h ? 99 : 100, 1.0f);
    std::vector<std::uint8_t> leaf_map(100, 0);
    leaf_map[3] = c.leaf3;
    std::vector<std::uint32_t> rows = c.before;
    for (std::uint32_t r = 10; r < 70; ++r) rows.push_back(r);
    rows.insert(rows.end(), c.after.begin(), c.after.end());
    const auto got = leaf_values(grad_hess(g, h), rows, leaf_map, {}, c.depth, GetParam());
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), c.message) << "depth " << c.depth;
  }
}

FQ_INSTANTIATE_ISA_SWEEP(LeafSumPaths);

// Leaf k of a depth-2 tree: bit 0 set = low side of level 0, bit 1 set = low
// side of level 1. Increasing means a high side at least its low partner.
struct ClampCase {
  const char* what;
  std::vector<std::uint8_t> codes;  // per axis; splits use axes 0, 1
  unsigned depth;
  LeafValues in;
  LeafValues out;
};

TEST(ClampMonotone, PoolsViolatingPairsLevelByLevel) {
  const std::vector<Split> splits{{0, 1, false}, {1, 1, false}};
  const std::vector<ClampCase> cases{
      {"increasing: low 0.3, high 0.1 become 0.2", {0}, 1, {0.1f, 0.3f}, {(0.3f + 0.1f) * 0.5f, (0.3f + 0.1f) * 0.5f}},
      {"increasing already holds", {0}, 1, {0.3f, 0.1f}, {0.3f, 0.1f}},
      {"decreasing: high above low is pooled", {1}, 1, {0.3f, 0.1f}, {(0.1f + 0.3f) * 0.5f, (0.1f + 0.3f) * 0.5f}},
      {"equal values are no violation", {1}, 1, {0.5f, 0.5f}, {0.5f, 0.5f}},
      {"unconstrained code", {3}, 1, {0.1f, 0.3f}, {0.1f, 0.3f}},
      {"no codes at all", {}, 1, {0.1f, 0.3f}, {0.1f, 0.3f}},
      {"axis beyond the codes is unconstrained", {3}, 2, {0, 1, 1, 0}, {0, 1, 1, 0}},
      // Level 0 pools (0, 1) into 0.5 first; level 1 then pools leaf 0 (0.5)
      // with leaf 2 (1) into 0.75; (0.5, 0) at level 1 already holds. Taking
      // level 1 first would give (0.75, 0.75, 0.5, 0).
      {"level 0 before level 1", {0, 0}, 2, {0, 1, 1, 0}, {0.75f, 0.5f, 0.75f, 0}},
      {"only the constrained level", {3, 1}, 2, {0, 1, 1, 0}, {0, 0.5f, 1, 0.5f}},
  };
  for (const ClampCase& c : cases) {
    LeafValues v = c.in;
    clamp_monotone(v, std::span(splits).first(c.depth), c.depth, c.codes);
    EXPECT_EQ(v, c.out) << c.what;
  }
}

TEST(PathSmooth, OneRowLeafMovesHalfwayAndThreeRowLeafAQuarter) {
  // Depth 1, lambda 0, eta 1: leaf 1 has one row (G -2, H 1, value 2), leaf
  // 0 three rows (G 3, H 3, value -1). Root: G 1, H 4, step -0.25, smoothed
  // (-0.25 * 4) / (1 + 4) = -0.2. Leaf 1: (2 - 0.2) / 2 = 0.9, halfway from
  // 2 to -0.2; leaf 0: (-3 - 0.2) / 4 = -0.8, a quarter of the way.
  const loss::GradHess gh = grad_hess({-2, 1, 1, 1}, {1, 1, 1, 1});
  const std::vector<std::uint8_t> leaf_map{1, 0, 0, 0};
  const LeafParams p{0.0, 0.0, 1.0, std::nullopt};
  LeafValues v = *leaf_values(gh, all_rows(4), leaf_map, p, 1);
  ASSERT_EQ(v[0], -1.0f);
  ASSERT_EQ(v[1], 2.0f);
  const LeafAggregates agg = *leaf_aggregates(gh, all_rows(4), leaf_map, 1);
  EXPECT_EQ(agg.n[0], 3u);
  EXPECT_EQ(agg.n[1], 1u);
  ASSERT_TRUE(apply_path_smooth(v, agg, 1, p, 1.0f).has_value());
  EXPECT_EQ(v[0], -0.8f);
  EXPECT_EQ(v[1], 0.9f);

  // The pipeline does the same when path_smooth is set, and nothing without.
  GrowParams params;
  params.lambda = 0.0;
  const std::vector<Split> splits{{0, 1, false}};
  EXPECT_EQ(*compute_leaf_values(gh, all_rows(4), leaf_map, splits, params, detected_isa()), (LeafValues{-1, 2}));
  params.floor.path_smooth = 1.0f;
  EXPECT_EQ(*compute_leaf_values(gh, all_rows(4), leaf_map, splits, params, detected_isa()), (LeafValues{-0.8f, 0.9f}));

  // Zero, NaN and infinite strengths leave the values alone.
  for (const float s : {0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    LeafValues same{-1, 2};
    ASSERT_TRUE(apply_path_smooth(same, agg, 1, p, s).has_value());
    EXPECT_EQ(same, (LeafValues{-1, 2})) << s;
  }
}

TEST(PathSmooth, DepthTwoLeavesFollowTheirParentNode) {
  // Node i of level 1 covers the leaves l with l mod 2 = i, so leaf 1's
  // parent is node 1 (leaves 1 and 3), not node 0. s = 1, lambda 0, eta 0.5.
  LeafAggregates agg;
  agg.g = {-2, -6, 2, 0};
  agg.h = {1, 2, 1, 4};
  agg.n = {1, 3, 2, 1};
  LeafValues v{1, 1.5f, -1, 0};
  ASSERT_TRUE(apply_path_smooth(v, agg, 2, {0.0, 0.0, 0.5, std::nullopt}, 1.0f).has_value());
  // smoothed = (step * eta * n + s * smoothed(parent)) / (s + n) in float64,
  // leaves (n * value + s * smoothed(parent)) / (s + n), then one float32
  // rounding.
  // Node steps -G / H by hand: root 6 / 8, node 0 0 / 2, node 1 6 / 6.
  const double sm = 1.0, eta = 0.5;
  const double root = (0.75 * eta * 7 + sm * 0.0) / (sm + 7);   // all leaves: G -6, H 8, n 7
  const double node0 = (0.0 * eta * 3 + sm * root) / (sm + 3);  // leaves 0, 2: G 0, H 2, n 3
  const double node1 = (1.0 * eta * 4 + sm * root) / (sm + 4);  // leaves 1, 3: G -6, H 6, n 4
  const double expected[4] = {(1 * 1.0 + sm * node0) / (sm + 1), (3 * 1.5 + sm * node1) / (sm + 3),
                              (2 * -1.0 + sm * node0) / (sm + 2), (1 * 0.0 + sm * node1) / (sm + 1)};
  for (std::size_t l = 0; l < 4; ++l) EXPECT_EQ(v[l], static_cast<float>(expected[l])) << "leaf " << l;

  // A root step of 1e300 pulls an empty leaf beyond float32.
  LeafAggregates big;
  big.g = {-1e300, 0};
  big.h = {1, 0};
  big.n = {1, 0};
  LeafValues w{0, 0};
  const Status s = apply_path_smooth(w, big, 1, {0.0, 0.0, 1.0, std::nullopt}, 1.0f);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().render(), "invalid input: path_smooth leaf value is not finite/representable as f32");
}

TEST(RefitTreeLeaves, LeavesOfTheListedRowsFromTheTreesOwnSplits) {
  // One split on axis 0 at bin_le 1 with missing rows going low (leaf 1).
  data::BinnedMatrix m;
  add_axis(m, {0, 1, 2, 3, 2, 1}, 4, 0);
  const loss::GradHess gh = grad_hess({1, 2, -3, -5, 100, 4}, {1, 1, 1, 1, 1, 1});
  ObliviousTree tree{{{0, 1, true}}, {9, 9, 9, 9, 9, 9, 9, 9}, 1};
  GrowParams params;  // lambda 1, eta 1
  const std::vector<std::uint32_t> rows{0, 1, 2, 3, 5};  // row 4 is not listed
  ASSERT_TRUE(refit_tree_leaves(m, gh, rows, tree, params).has_value());
  // Low: rows 0 (missing), 1, 5 -> G 7, H 3. High: rows 2, 3 -> G -8, H 2.
  EXPECT_EQ(tree.leaves, (LeafValues{static_cast<float>(8.0 / 3.0), -7.0f / 4.0f}));

  tree.splits[0].missing_left = false;
  ASSERT_TRUE(refit_tree_leaves(m, gh, rows, tree, params).has_value());
  // Row 0 now goes high: low G 6, H 2; high G -7, H 3.
  EXPECT_EQ(tree.leaves, (LeafValues{7.0f / 4.0f, -2.0f}));
}

TEST(LeafInternals, DefectsHaveTheirOwnTexts) {
  // Four rows of gradients, a five-entry leaf map, and a matrix that claims
  // six rows while its column holds four.
  const loss::GradHess gh = grad_hess({1, 2, 3, 4}, {1, 1, 1, 1});
  const loss::GradHess short_h = grad_hess({1, 2, 3, 4}, {1, 1});
  const std::vector<std::uint8_t> leaf_map{0, 1, 2, 8, 0};
  data::BinnedMatrix m;
  add_axis(m, {0, 1, 2, 3}, 4, 0);
  m.n_rows = 6;
  const ObliviousTree tree{{{0, 1, false}}, {}, 1};
  const ObliviousTree no_column{{{0, 1, false}, {3, 1, false}}, {}, 2};
  const auto refit = [&](ObliviousTree t, std::vector<std::uint32_t> rows) {
    return refit_tree_leaves(m, gh, rows, t, GrowParams{});
  };
  struct Case {
    const char* what;
    Status outcome;
    std::string message;
  };
  const std::vector<Case> cases{
      {"leaf 2 at depth 1", status_of(leaf_aggregates(gh, std::vector<std::uint32_t>{0, 1, 2}, leaf_map, 1)),
       "leaf id out of range in leaf_aggregates"},
      // Beyond depth 3 the bound stays at eight leaves.
      {"leaf 8 at depth 5", status_of(leaf_aggregates(gh, all_rows(4), leaf_map, 5)),
       "leaf id out of range in leaf_aggregates"},
      {"aggregated row beyond the leaf map", status_of(leaf_aggregates(gh, std::vector<std::uint32_t>{5}, leaf_map, 2)),
       "leaf_aggregates leaf map row"},
      {"aggregated row beyond g", status_of(leaf_aggregates(gh, std::vector<std::uint32_t>{4}, leaf_map, 1)),
       "leaf_aggregates gh.g row"},
      {"aggregated row beyond h", status_of(leaf_aggregates(short_h, std::vector<std::uint32_t>{2}, leaf_map, 2)),
       "leaf_aggregates gh.h row"},
      {"refit split on an axis without column", refit(no_column, {0}), "refit split axis has no column"},
      {"refit row beyond the matrix rows", refit(tree, {0, 6}), "refit row outside leaf map"},
      {"refit row beyond the column", refit(tree, {1, 4}), "refit row outside column"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome.has_value()) << c.what;
    EXPECT_EQ(c.outcome.error().kind(), CoreError::Kind::Internal) << c.what;
    EXPECT_EQ(c.outcome.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace fq::engine
