#include "core/engine/leaf_refine.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/loss/log_link.h"
#include "core/loss/squared_error.h"
#include "tests/core/engine/forwarding_loss.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using testing::add_axis;
using testing::all_rows;
using testing::ForwardingLoss;
using testing::kNotSquaredErrorTag;
using testing::kSquaredErrorTag;

constexpr LeafParams kPlainNewton{0.0, 0.0, 1.0, std::nullopt};  // lambda 0, l1 0, eta 1, no step cap

// A row: its bins on the two axes of `two_axis_matrix`, target, weight and
// base raw score.
struct Row {
  std::uint8_t a0;
  std::uint8_t a1;
  float y;
  float w;
  float base;
};

struct Data {
  data::BinnedMatrix matrix;
  std::vector<float> y, w, base;
  std::vector<std::uint32_t> rows;
};

Data data_of(const std::vector<Row>& rows) {
  Data d{testing::two_axis_matrix(rows), {}, {}, {}, all_rows(rows.size())};
  for (const Row& r : rows) {
    d.y.push_back(r.y);
    d.w.push_back(r.w);
    d.base.push_back(r.base);
  }
  return d;
}

// Leaf bit d is set when the row's bin on split d's axis is 1.
ObliviousTree tree_of(std::size_t depth, const LeafValues& leaves) {
  ObliviousTree t;
  for (std::size_t d = 0; d < depth; ++d) t.splits.push_back(Split{static_cast<std::uint32_t>(d), 1, false});
  t.depth = static_cast<std::uint8_t>(depth);
  t.leaves = leaves;
  return t;
}

Status refine(std::uint8_t steps, std::uint8_t backtracks, const loss::Loss& loss, const Data& d, ObliviousTree& tree,
              const LeafParams& p, std::span<const std::uint8_t> monotone = {},
              std::optional<std::span<const std::uint8_t>> leaf_map = std::nullopt) {
  return refine_tree_leaves_after_grow(steps, backtracks, loss, d.y, d.w, d.base, d.matrix, d.rows, monotone, tree, p,
                                       leaf_map);
}

TEST(IncrementalLeafDelta, IsTheLearnersNewtonValueAsFloat32) {
  struct Case {
    const char* what;
    double g, h;
    LeafParams p;
    float expected;
  };
  const Case cases[] = {
      {"-10 / (4 + 1) * 0.1", 10, 4, {1.0, 0.0, 0.1, std::nullopt}, -0.2f},
      {"l1 2: -8 / 5 * 0.1", 10, 4, {1.0, 2.0, 0.1, std::nullopt}, -0.16f},
      {"l1 12 swallows G", 10, 4, {1.0, 12.0, 0.1, std::nullopt}, 0.0f},
      {"step -2 capped at 1 before eta", 10, 4, {1.0, 0.0, 0.1, 1.0}, -0.1f},
      {"H + lambda = 0 gives no step", 10, 0, {0.0, 0.0, 1.0, std::nullopt}, 0.0f},
  };
  for (const Case& c : cases) {
    const Result<float> d = incremental_leaf_delta(c.g, c.h, c.p);
    ASSERT_TRUE(d.has_value()) << c.what;
    EXPECT_FLOAT_EQ(*d, c.expected) << c.what;
  }
  const Result<float> huge = incremental_leaf_delta(-1e30, 1e-16, kPlainNewton);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(huge.error().message(), "leaf refinement step is not finite/representable");
}

// Four leaves whose weighted mean residuals are exact binary fractions:
// leaf 3: (3 - .5) * 1 + (5 - .5) * 3 = 16 over weight 4 -> 4
// leaf 2: (-1 - .25) * 2 + (2 - .25) * 2 = 1 over 4 -> 0.25
// leaf 1: (7 + 1) * 1 + (1 + 1) * 3 = 14 over 4 -> 3.5
// leaf 0: 0 * 1 + (4 - 1) * .5 + 2 * .5 = 2.5 over 2 -> 1.25
const std::vector<Row> kFourLeaves{
    {1, 1, 3, 1, 0.5f},   {1, 1, 5, 3, 0.5f},  {2, 1, -1, 2, 0.25f}, {2, 1, 2, 2, 0.25f},
    {1, 2, 7, 1, -1},     {1, 2, 1, 3, -1},    {2, 2, 0, 1, 0},      {2, 2, 4, 0.5f, 1},
    {2, 2, 2, 0.5f, 0},
};

TEST(LeafRefine, StepsZeroOrNoTrainingRowsLeaveTheLeaves) {
  const loss::SquaredError se;
  Data d = data_of(kFourLeaves);
  const LeafValues start{0.5f, -0.25f, 0.75f, 0.125f, 0, 0, 0, 0};
  // One step would move them: the check below is not vacuous.
  ObliviousTree moved = tree_of(2, start);
  ASSERT_TRUE(refine(1, 4, se, d, moved, kPlainNewton));
  ASSERT_NE(moved.leaves, start);

  ObliviousTree tree = tree_of(2, start);
  ASSERT_TRUE(refine(0, 4, se, d, tree, kPlainNewton));
  EXPECT_EQ(tree.leaves, start) << "steps 0";
  d.rows.clear();
  ASSERT_TRUE(refine(3, 4, se, d, tree, kPlainNewton));
  EXPECT_EQ(tree.leaves, start) << "no training rows";
}

TEST(LeafRefine, SquaredErrorReachesTheWeightedMeanResidualInOneStepThenStops) {
  const Data d = data_of(kFourLeaves);
  // Weighted mean of y - base per leaf, from the rows.
  std::array<double, 4> num{}, den{};
  for (const Row& r : kFourLeaves) {
    const int leaf = (r.a0 == 1 ? 1 : 0) + (r.a1 == 1 ? 2 : 0);
    num[leaf] += static_cast<double>(r.w) * (static_cast<double>(r.y) - static_cast<double>(r.base));
    den[leaf] += static_cast<double>(r.w);
  }
  const loss::SquaredError se;
  struct Path {
    const char* what;
    loss::ObjectiveTag tag;
  };
  for (const Path& path : {Path{"quadratic shortcut", kSquaredErrorTag}, Path{"general", kNotSquaredErrorTag}}) {
    ForwardingLoss loss(se, path.tag);
    ObliviousTree tree = tree_of(2, {0.5f, -0.25f, 0.75f, 0.125f, 0, 0, 0, 0});
    ASSERT_TRUE(refine(5, 4, loss, d, tree, kPlainNewton)) << path.what;
    for (int l = 0; l < 4; ++l) EXPECT_EQ(tree.leaves[l], num[l] / den[l]) << path.what << " leaf " << l;
    for (int l = 4; l < 8; ++l) EXPECT_EQ(tree.leaves[l], 0.0f) << path.what << " leaf " << l;
    if (path.tag == kSquaredErrorTag) {
      // Step 1 moves to the means, step 2 finds no delta above 1e-7.
      EXPECT_EQ(loss.aggregate_calls, 2) << path.what;
      EXPECT_EQ(loss.deviance_calls, 0) << path.what << ": the line search visits no row";
    } else {
      // The initial fused pass, one line-search try (accepted at a = 1),
      // and step 2's gradients, whose deltas stop the refinement.
      EXPECT_EQ(loss.fused_calls, 1) << path.what;
      EXPECT_EQ(loss.deviance_calls, 1) << path.what;
      EXPECT_EQ(loss.grad_hess_calls, 1) << path.what;
    }
  }
}

TEST(LeafRefine, AStepThatRaisesTheDevianceIsHalvedBacktracksTimesThenAbandoned) {
  // Poisson at raw -10 with y = 10: the gradient is about -10 per row and
  // the hessian e^-10, so the Newton step is about 2.2e5. Every try up to
  // 1/64 of it puts the raw score above 30, where the deviance is ~1e13,
  // far above the ~226 per row it starts from.
  const loss::Poisson poisson;
  const Data d = data_of({{1, 1, 10, 1, -10}, {1, 1, 10, 1, -10}, {2, 1, 10, 1, -10}, {2, 1, 10, 1, -10}});
  for (const std::uint8_t backtracks : {1, 3, 7}) {
    ForwardingLoss loss(poisson, poisson.objective_tag());
    loss.record_deviance_raw = true;
    const LeafValues start{0.0f, 0.0f, 0, 0, 0, 0, 0, 0};
    ObliviousTree tree = tree_of(1, start);
    ASSERT_TRUE(refine(3, backtracks, loss, d, tree, kPlainNewton));
    EXPECT_EQ(tree.leaves, start) << "backtracks " << int{backtracks};
    ASSERT_EQ(loss.deviance_calls, backtracks);
    const double first = static_cast<double>(loss.deviance_raw[0][0]) + 10.0;
    EXPECT_GT(first, 1e5);
    for (int k = 1; k < backtracks; ++k) {
      const double step = static_cast<double>(loss.deviance_raw[k][0]) + 10.0;
      EXPECT_NEAR(step / first, std::ldexp(1.0, -k), 1e-6) << "try " << k;
    }
  }
}

TEST(LeafRefine, ADepthOneTreeRefinesOnlyLeavesZeroAndOne) {
  // Leaf 1 (bin 1): residuals 2 and 4 -> 3; leaf 0: residuals -1, -2 -> -1.5.
  const Data d = data_of({{1, 1, 2, 1, 0}, {1, 2, 4, 1, 0}, {2, 1, -1, 1, 0}, {2, 2, -2, 1, 0}});
  const loss::SquaredError se;
  for (const loss::ObjectiveTag tag : {kSquaredErrorTag, kNotSquaredErrorTag}) {
    ForwardingLoss loss(se, tag);
    ObliviousTree tree = tree_of(1, {0.0f, 0.0f, 5.0f, -6.0f, 7.0f, 8.0f, -9.0f, 10.0f});
    ASSERT_TRUE(refine(4, 4, loss, d, tree, kPlainNewton));
    const LeafValues expected{-1.5f, 3.0f, 5.0f, -6.0f, 7.0f, 8.0f, -9.0f, 10.0f};
    EXPECT_EQ(tree.leaves, expected) << (tag == kSquaredErrorTag ? "shortcut" : "general");
  }
}

TEST(LeafRefine, MonotoneCandidatesAreClampedBeforeTheirDevianceIsTaken) {
  // Axis 0 increasing: the high side (leaf 0, bin 2) must not fall below
  // the low side (leaf 1, bin 1). The free optimum is leaf 0 = 1, leaf 1 = 3;
  // pooled, both are 2.
  const Data d = data_of({{1, 1, 3, 1, 0}, {1, 1, 3, 1, 0}, {2, 1, 1, 1, 0}, {2, 1, 1, 1, 0}});
  const std::vector<std::uint8_t> increasing{kMonotoneIncreasing, kMonotoneNone};
  const loss::SquaredError se;
  for (const loss::ObjectiveTag tag : {kSquaredErrorTag, kNotSquaredErrorTag}) {
    const char* what = tag == kSquaredErrorTag ? "shortcut" : "general";
    ForwardingLoss free_loss(se, tag);
    ObliviousTree free_tree = tree_of(1, {});
    ASSERT_TRUE(refine(3, 4, free_loss, d, free_tree, kPlainNewton));
    EXPECT_EQ(free_tree.leaves[0], 1.0f) << what;
    EXPECT_EQ(free_tree.leaves[1], 3.0f) << what;

    ForwardingLoss loss(se, tag);
    loss.record_deviance_raw = true;
    ObliviousTree tree = tree_of(1, {});
    ASSERT_TRUE(refine(3, 4, loss, d, tree, kPlainNewton, increasing));
    EXPECT_EQ(tree.leaves[0], 2.0f) << what;
    EXPECT_EQ(tree.leaves[1], 2.0f) << what;
    // Every candidate whose deviance was taken already obeyed the order.
    for (const std::vector<float>& raw : loss.deviance_raw) {
      EXPECT_GE(raw[2], raw[0]) << what;
      EXPECT_GE(raw[3], raw[1]) << what;
    }
    // Step 2 asks for (1, 3) again; every halving pools back to (2, 2),
    // whose deviance only equals the current one, so all 4 tries fail and
    // refinement ends before step 3.
    if (tag == kNotSquaredErrorTag) {
      EXPECT_EQ(loss.deviance_calls, 1 + 4) << what;
    } else {
      EXPECT_EQ(loss.aggregate_calls, 2) << what;
    }
  }
}

// Random rows over three axes for a depth-3 tree.
Data random_data(std::size_t n, std::uint64_t seed, bool counts) {
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<int> bin(0, 3);
  std::uniform_real_distribution<float> unit(0.5f, 2.0f);
  std::normal_distribution<float> normal;
  std::poisson_distribution<int> count(1.5);
  Data d;
  std::vector<std::uint8_t> cols[3];
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& c : cols) c.push_back(static_cast<std::uint8_t>(bin(gen)));
    d.base.push_back(0.3f * normal(gen));
    d.y.push_back(counts ? static_cast<float>(count(gen)) : 2.0f * normal(gen) + (cols[0].back() == 1 ? 1.0f : 0.0f));
    d.w.push_back(unit(gen));
  }
  for (std::uint32_t a = 0; a < 3; ++a) add_axis(d.matrix, cols[a], 4, a);
  d.rows = all_rows(n);
  return d;
}

ObliviousTree random_depth3_tree() {
  ObliviousTree t;
  t.splits = {Split{0, 1, false}, Split{1, 2, true}, Split{2, 1, false}};
  t.depth = 3;
  t.leaves = {0.1f, -0.2f, 0.05f, 0.3f, -0.1f, 0.0f, 0.2f, -0.05f};
  return t;
}

TEST(LeafRefine, TheQuadraticShortcutEqualsTheGeneralPathUpToRounding) {
  const loss::SquaredError se;
  const ForwardingLoss general(se, kNotSquaredErrorTag);
  struct Case {
    const char* what;
    LeafParams p;
  };
  const Case cases[] = {
      {"regularised short steps", {1.0, 0.1, 0.3, std::nullopt}},
      // eta 2.5 overshoots the optimum by 1.5 steps: the full step raises
      // the deviance, half of it lowers it.
      {"overshooting steps the line search must halve", {0.0, 0.0, 2.5, std::nullopt}},
      {"capped steps", {0.5, 0.0, 1.0, 0.05}},
  };
  for (const Case& c : cases) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
      Data d = random_data(600, seed, false);
      // Every other row trains, so the two paths also agree on a row subset.
      d.rows.clear();
      for (std::uint32_t i = 0; i < 600; i += 2) d.rows.push_back(i);
      ObliviousTree shortcut = random_depth3_tree();
      ObliviousTree longhand = random_depth3_tree();
      ASSERT_TRUE(refine(4, 4, se, d, shortcut, c.p));
      ASSERT_TRUE(refine(4, 4, general, d, longhand, c.p));
      EXPECT_NE(shortcut.leaves, random_depth3_tree().leaves) << c.what << ", seed " << seed;
      for (int l = 0; l < 8; ++l) {
        EXPECT_NEAR(shortcut.leaves[l], longhand.leaves[l], 1e-6) << c.what << ", seed " << seed;
      }
    }
  }
}

TEST(LeafRefine, ResultsDoNotDependOnThreadsOrOnWhereTheLeavesComeFrom) {
  const Data d = random_data(40000, 7, true);
  const loss::Poisson poisson;
  const LeafParams p{1.0, 0.0, 0.5, 0.7};
  // The learner's map of every row's leaf, written out from the splits.
  const ObliviousTree start = random_depth3_tree();
  std::vector<std::uint8_t> leaf_map(d.y.size());
  for (std::size_t i = 0; i < leaf_map.size(); ++i) {
    unsigned leaf = 0;
    for (std::size_t s = 0; s < 3; ++s) leaf |= unsigned{start.splits[s].goes_low(d.matrix.data[s][i])} << s;
    leaf_map[i] = static_cast<std::uint8_t>(leaf);
  }
  std::optional<LeafValues> reference;
  for (const std::size_t threads : {1u, 2u, 7u}) {
    const auto scope = fq::testing::exactly_threads(threads);
    for (const bool with_map : {false, true}) {
      ObliviousTree tree = start;
      std::optional<std::span<const std::uint8_t>> map;
      if (with_map) map = std::span<const std::uint8_t>(leaf_map);
      ASSERT_TRUE(refine(3, 4, poisson, d, tree, p, {}, map));
      if (!reference) {
        reference = tree.leaves;
        EXPECT_NE(tree.leaves, start.leaves);
      }
      EXPECT_EQ(tree.leaves, *reference) << threads << " threads, leaf map " << with_map;
    }
  }
}

TEST(LeafRefine, InputErrorsLeaveTheTreeAsItWas) {
  constexpr float kBig = 3e38f;
  const loss::SquaredError se;
  struct Case {
    const char* what;
    std::vector<Row> rows;
    LeafValues leaves;
    LeafParams p;
    CoreError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"base + leaf beyond float32", {{1, 1, 0, 1, kBig}, {2, 1, 0, 1, 0}}, {0, kBig}, kPlainNewton,
       CoreError::Kind::InvalidInput, "leaf refinement raw is not finite/representable"},
      {"base NaN", {{1, 1, 0, 1, std::numeric_limits<float>::quiet_NaN()}, {2, 1, 0, 1, 0}}, {}, kPlainNewton,
       CoreError::Kind::InvalidInput, "leaf refinement raw is not finite/representable"},
      {"step beyond float32: residual 1e10 times eta 1e30", {{1, 1, 0, 1, 1e10f}, {2, 1, 0, 1, 0}}, {},
       {0.0, 0.0, 1e30, std::nullopt}, CoreError::Kind::InvalidInput,
       "leaf refinement step is not finite/representable"},
      // raw = -3e38 + 3e38 = 0 and y = 1 give the Newton step 1, times eta
      // 1e38, on top of the leaf's 3e38.
      {"candidate beyond float32", {{1, 1, 1, 1, -kBig}, {2, 1, 0, 1, 0}}, {0, kBig},
       {0.0, 0.0, 1e38, std::nullopt}, CoreError::Kind::InvalidInput,
       "leaf refinement value is not finite/representable"},
  };
  for (const Case& c : cases) {
    for (const loss::ObjectiveTag tag : {kSquaredErrorTag, kNotSquaredErrorTag}) {
      const ForwardingLoss loss(se, tag);
      const Data d = data_of(c.rows);
      ObliviousTree tree = tree_of(1, c.leaves);
      const Status s = refine(2, 4, loss, d, tree, c.p);
      const char* path = tag == kSquaredErrorTag ? "shortcut" : "general";
      ASSERT_FALSE(s.has_value()) << c.what << ", " << path;
      EXPECT_EQ(s.error().kind(), c.kind) << c.what << ", " << path;
      EXPECT_EQ(s.error().message(), c.message) << c.what << ", " << path;
      EXPECT_EQ(tree.leaves, c.leaves) << c.what << ", " << path;
    }
  }
  // base_raw must cover every matrix row.
  Data d = data_of(kFourLeaves);
  d.base.pop_back();
  ObliviousTree tree = tree_of(2, {});
  const Status s = refine(1, 4, se, d, tree, kPlainNewton);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), CoreError::Kind::ShapeMismatch);
  EXPECT_EQ(s.error().message(), "leaf refinement base_raw len 8 != n_rows 9");
}

}  // namespace
}  // namespace fq::engine
