#include "core/engine/grow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "core/engine/hist.h"
#include "core/engine/split.h"
#include "core/parallel.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using testing::add_axis;
using testing::all_rows;
using testing::random_grad_hess;
using testing::random_matrix;

// The leaf of row r by the addressing rule, from the splits alone.
unsigned rule_leaf(const std::vector<Split>& splits, const data::BinnedMatrix& m, std::size_t r) {
  unsigned leaf = 0;
  for (std::size_t d = 0; d < splits.size(); ++d) {
    const std::uint8_t b = m.data[splits[d].axis][r];
    const bool low = b == 0 ? splits[d].missing_left : b <= splits[d].bin_le;
    leaf += low ? 1u << d : 0u;
  }
  return leaf;
}

// Every combination of bins 1 and 2 on four 3-bin axes (raw features 0..3),
// with y = 8 [a1 high] + 2 [a0 high] + 0.5 [a2 high] and nothing on a3;
// squared error at raw score 0 gives g = -y, h = 1. Grown with lambda 0, so
// that any real difference of means is a positive gain.
struct Factorial {
  data::BinnedMatrix m;
  loss::GradHess gh;
  std::vector<double> y;

  Factorial() {
    std::vector<std::vector<std::uint8_t>> cols(4);
    for (unsigned r = 0; r < 16; ++r) {
      for (unsigned a = 0; a < 4; ++a) cols[a].push_back(static_cast<std::uint8_t>(1 + ((r >> a) & 1)));
      y.push_back(8.0 * (cols[1][r] == 2) + 2.0 * (cols[0][r] == 2) + 0.5 * (cols[2][r] == 2));
      gh.g.push_back(static_cast<float>(-y.back()));
      gh.h.push_back(1.0f);
    }
    for (unsigned a = 0; a < 4; ++a) add_axis(m, cols[a], 3, a);
  }
};

const std::vector<std::uint32_t> kAxes4{0, 1, 2, 3};

TEST(GrowTree, FindsTheKnownSplitsLevelByLevelWithTheirLeafValuesAndLeafMap) {
  const Factorial f;
  GrowParams p;
  p.lambda = 0.0;
  p.eta = 0.1;
  const auto grown = grow_oblivious_tree_with_leaf_map(f.m, f.gh, {}, all_rows(16), kAxes4, p);
  ASSERT_TRUE(grown.has_value());
  ASSERT_TRUE(grown->has_value());
  const ObliviousTree& t = (*grown)->tree;
  // Strongest first; level 2 must tell the weak axis 2 from the empty axis 3
  // on a histogram obtained by subtraction.
  EXPECT_EQ(t.splits, (std::vector<Split>{{1, 1, false}, {0, 1, false}, {2, 1, false}}));
  EXPECT_EQ(t.depth, 3);
  // Each leaf holds the two rows that differ on axis 3 only: G = -2y, H = 2,
  // so the step is y.
  std::vector<float> expected(8, 0.0f);
  for (std::size_t r = 0; r < 16; ++r) {
    const unsigned leaf = (f.m.data[1][r] == 1) + 2u * (f.m.data[0][r] == 1) + 4u * (f.m.data[2][r] == 1);
    EXPECT_EQ((*grown)->leaf_map[r], leaf) << "row " << r;
    expected[leaf] = static_cast<float>(f.y[r] * 0.1);
  }
  EXPECT_EQ(std::vector<float>(t.leaves.begin(), t.leaves.end()), expected);
}

TEST(GrowTree, InteractionOrderBoundsTheDepth) {
  const Factorial f;
  for (const std::uint8_t order : {1, 2, 3}) {
    GrowParams p;
    p.lambda = 0.0;
    p.max_interaction_order = order;
    const auto grown = grow_oblivious_tree_with_leaf_map(f.m, f.gh, {}, all_rows(16), kAxes4, p);
    ASSERT_TRUE(grown.has_value() && grown->has_value());
    EXPECT_EQ((*grown)->tree.depth, order);
    EXPECT_EQ((*grown)->tree.splits[0].axis, 1u);
    for (std::size_t r = 0; r < 16; ++r) ASSERT_LT((*grown)->leaf_map[r], 1u << order);
  }
}

TEST(GrowTree, InteractionGroupsLimitTheLaterLevels) {
  // Axis 1 (raw 1) leads; without groups level 1 takes axis 0. With groups
  // [[1, 2], [0]] only raw 2 may join raw 1, and after it nothing can.
  const Factorial f;
  GrowParams p;
  p.lambda = 0.0;
  p.interaction_groups = std::vector<std::vector<std::uint32_t>>{{1, 2}, {0}};
  const auto grown = grow_oblivious_tree_with_leaf_map(f.m, f.gh, {}, all_rows(16), kAxes4, p);
  ASSERT_TRUE(grown.has_value() && grown->has_value());
  EXPECT_EQ((*grown)->tree.splits, (std::vector<Split>{{1, 1, false}, {2, 1, false}}));

  // The rule itself, with groups [[0, 1], [2]]: raw 3 is in no group.
  p.interaction_groups = std::vector<std::vector<std::uint32_t>>{{0, 1}, {2}};
  const std::vector<data::FeatureId> none, used0{0}, used2{2}, used01{0, 1}, used02{0, 2};
  EXPECT_EQ(admissible_axes(f.m, kAxes4, none, p), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(admissible_axes(f.m, kAxes4, used0, p), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(admissible_axes(f.m, kAxes4, used2, p).empty());
  EXPECT_TRUE(admissible_axes(f.m, kAxes4, used01, p).empty());
  // Raw 1 shares a group with raw 0 but not with raw 2.
  EXPECT_TRUE(admissible_axes(f.m, kAxes4, used02, p).empty());
  p.interaction_groups.reset();
  EXPECT_EQ(admissible_axes(f.m, kAxes4, used2, p), (std::vector<std::uint32_t>{0, 1, 3}));
}

TEST(GrowTree, AdmissibleAxesHaveMoreThanTwoBinsAndAnUnusedRawFeature) {
  // Axes 0 and 1 both read raw feature 5 (two encodings of one column).
  data::BinnedMatrix m;
  add_axis(m, {1, 1, 2, 2}, 3, 5);
  add_axis(m, {1, 1, 2, 2}, 3, 5);
  add_axis(m, {1, 2, 1, 2}, 2, 6);
  add_axis(m, {1, 2, 1, 0}, 4, 7);
  const GrowParams p;
  const std::vector<std::uint32_t> candidates{0, 1, 2, 3, 9};  // axis 9 does not exist
  const std::vector<data::FeatureId> none, used5{5};
  EXPECT_EQ(admissible_axes(m, candidates, none, p), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(admissible_axes(m, candidates, used5, p), (std::vector<std::uint32_t>{3}));
  // Only the candidates offered count.
  EXPECT_EQ(admissible_axes(m, std::vector<std::uint32_t>{1, 2}, none, p), (std::vector<std::uint32_t>{1}));

  // The tree uses raw feature 5 once, through the earlier of its two axes.
  const loss::GradHess gh{{-3, -3, 3, 2}, {1, 1, 1, 1}};
  const auto grown = grow_oblivious_tree_with_leaf_map(m, gh, {}, all_rows(4), std::vector<std::uint32_t>{0, 1, 2, 3}, p);
  ASSERT_TRUE(grown.has_value() && grown->has_value());
  const std::vector<Split>& s = (*grown)->tree.splits;
  ASSERT_GE(s.size(), 1u);
  EXPECT_EQ(s[0].axis, 0u);
  for (std::size_t d = 1; d < s.size(); ++d) EXPECT_EQ(s[d].axis, 3u);
}

TEST(GrowTree, NoAcceptableRootSplitGivesNoTree) {
  const Factorial f;
  loss::GradHess flat = f.gh;
  std::fill(flat.g.begin(), flat.g.end(), 1.0f);
  const auto grown = grow_oblivious_tree_with_leaf_map(f.m, flat, {}, all_rows(16), kAxes4, GrowParams{});
  ASSERT_TRUE(grown.has_value());
  EXPECT_FALSE(grown->has_value());
  // Nor when no axis is admissible.
  const auto no_axes = grow_oblivious_tree_with_leaf_map(f.m, f.gh, {}, all_rows(16), {}, GrowParams{});
  ASSERT_TRUE(no_axes.has_value());
  EXPECT_FALSE(no_axes->has_value());
}

TEST(GrowTree, TableBudgetPrefersTheSmallerTable) {
  // Axis 0 (255 bins) separates better than axis 1 (3 bins); a budget of 3
  // cells scales axis 0's ranking by 3 / 255.
  data::BinnedMatrix m;
  std::vector<std::uint8_t> wide, narrow;
  loss::GradHess gh;
  for (int r = 0; r < 40; ++r) {
    wide.push_back(static_cast<std::uint8_t>(r < 20 ? 1 : 200));
    narrow.push_back(static_cast<std::uint8_t>(r < 16 ? 1 : 2));
    gh.g.push_back(r < 20 ? -1.0f : 1.0f);
    gh.h.push_back(1.0f);
  }
  add_axis(m, wide, 255, 0);
  add_axis(m, narrow, 3, 1);
  GrowParams p;
  p.max_interaction_order = 1;
  const std::vector<std::uint32_t> axes{0, 1};
  EXPECT_EQ((*grow_oblivious_tree_with_leaf_map(m, gh, {}, all_rows(40), axes, p))->tree.splits[0].axis, 0u);
  p.table_budget_beta = 1.0;
  p.table_budget_cells = 3;
  EXPECT_EQ((*grow_oblivious_tree_with_leaf_map(m, gh, {}, all_rows(40), axes, p))->tree.splits[0].axis, 1u);
}

TEST(GrowTree, MonotoneConstraintHoldsOnTheFinalLeaves) {
  // Raw feature 1 pushes y down; both axes are constrained increasing.
  const std::size_t n = 3000;
  const data::BinnedMatrix m = random_matrix(n, {12, 12, 6}, 3);
  loss::GradHess gh = random_grad_hess(n, 4);
  for (std::size_t r = 0; r < n; ++r) {
    gh.g[r] = 0.3f * gh.g[r] - 0.2f * m.data[0][r] + 0.25f * m.data[1][r];
  }
  GrowParams p;
  p.eta = 0.5;
  p.monotone = {kMonotoneIncreasing, kMonotoneIncreasing, kMonotoneNone};
  p.floor.path_smooth = 3.0f;
  const auto grown = grow_oblivious_tree_with_leaf_map(m, gh, {}, all_rows(n), std::vector<std::uint32_t>{0, 1, 2}, p);
  ASSERT_TRUE(grown.has_value() && grown->has_value());
  const ObliviousTree& t = (*grown)->tree;
  bool constrained_level = false;
  for (std::size_t d = 0; d < t.splits.size(); ++d) {
    if (p.monotone_code(t.splits[d].axis) != kMonotoneIncreasing) continue;
    constrained_level = true;
    const unsigned bit = 1u << d;
    for (unsigned leaf = 0; leaf < (1u << t.depth); ++leaf) {
      if (leaf & bit) continue;
      EXPECT_GE(t.leaves[leaf], t.leaves[leaf + bit]) << "level " << d << " leaf " << leaf;
    }
  }
  EXPECT_TRUE(constrained_level);
}

TEST(GrowTree, OverflowingLeafValueFailsWithTheNewtonMessage) {
  Factorial f;
  for (float& g : f.gh.g) g *= 1e37f;
  for (float& h : f.gh.h) h = 1e-20f;
  GrowParams p;
  p.lambda = 0.0;
  const auto grown = grow_oblivious_tree_with_leaf_map(f.m, f.gh, {}, all_rows(16), kAxes4, p);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error().render(), "invalid input: Newton leaf value is not finite/representable as f32");
}

// A sampled fit on random data with user weights and every option that
// changes a search, shared by the reproducibility tests.
struct RandomFit {
  std::size_t n = 50000;
  data::BinnedMatrix m = random_matrix(n, {3, 17, 64, 255, 9, 40}, 11);
  loss::GradHess gh = random_grad_hess(n, 12);
  std::vector<float> weights;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> axes{0, 1, 2, 3, 4, 5};

  RandomFit() {
    std::mt19937_64 gen(13);
    std::uniform_real_distribution<float> w(0.5f, 2.0f);
    for (std::size_t r = 0; r < n; ++r) {
      weights.push_back(w(gen));
      gh.g[r] += 0.02f * static_cast<float>(m.data[2][r]) - (m.data[4][r] > 4 ? 0.5f : 0.0f);
      if (r % 7 != 3) rows.push_back(static_cast<std::uint32_t>(r));
    }
  }
  GrowParams params() const {
    GrowParams p;
    p.unit_weights = false;
    p.eta = 0.2;
    p.l1 = 0.5;
    p.floor = {20, 1.0f, 1.0f, 2.0f};
    p.monotone = {kMonotoneNone, kMonotoneDecreasing, kMonotoneIncreasing};
    return p;
  }
  Result<std::optional<GrownTree>> grow(const GrowParams& p) const {
    return grow_oblivious_tree_with_leaf_map(m, gh, weights, rows, axes, p);
  }
};

TEST(GrowTree, BitIdenticalForOneTwoAndSevenThreads) {
  const RandomFit fit;
  std::optional<GrownTree> first;
  for (const int threads : {1, 2, 7}) {
    const auto guard = fq::testing::exactly_threads(threads);
    auto grown = fit.grow(fit.params());
    ASSERT_TRUE(grown.has_value() && grown->has_value()) << threads;
    const GrownTree& g = **grown;
    if (!first) {
      first = g;
      EXPECT_EQ(g.tree.depth, 3);
      // Listed rows follow the addressing rule; unlisted rows stay 0.
      std::set<std::uint32_t> listed(fit.rows.begin(), fit.rows.end());
      for (std::size_t r = 0; r < fit.n; ++r) {
        const unsigned want = listed.count(static_cast<std::uint32_t>(r)) ? rule_leaf(g.tree.splits, fit.m, r) : 0u;
        ASSERT_EQ(g.leaf_map[r], want) << "row " << r;
      }
      continue;
    }
    EXPECT_EQ(g.tree, first->tree) << threads << " threads";
    EXPECT_EQ(g.leaf_map, first->leaf_map) << threads << " threads";
  }
}

// A sample of every row in order takes its own path through the leaf bits
// and node counts. Its tree and leaf map must be those of the same rows
// listed in a matrix with one more row left out of the sample, over two
// chunks of rows and a tail shorter than a vector.
TEST(GrowTree, EveryRowSampleMatchesTheListedRowsPath) {
  RandomFit every;
  every.n = 70013;
  every.m = random_matrix(every.n, {3, 17, 64, 255, 9, 40}, 21);
  every.gh = random_grad_hess(every.n, 22);
  every.weights.assign(every.n, 1.0f);
  every.rows.clear();
  for (std::size_t r = 0; r < every.n; ++r) {
    every.gh.g[r] += 0.02f * static_cast<float>(every.m.data[2][r]) - (every.m.data[4][r] > 4 ? 0.5f : 0.0f);
    every.rows.push_back(static_cast<std::uint32_t>(r));
  }
  RandomFit listed = every;
  for (auto& column : listed.m.data) column.push_back(1);
  listed.m.n_rows += 1;
  listed.gh.g.push_back(100.0f);
  listed.gh.h.push_back(1.0f);
  listed.weights.push_back(1.0f);

  const auto a = every.grow(every.params());
  const auto b = listed.grow(listed.params());
  ASSERT_TRUE(a.has_value() && a->has_value() && b.has_value() && b->has_value());
  const GrownTree& ga = **a;
  const GrownTree& gb = **b;
  EXPECT_EQ(ga.tree.depth, 3);
  EXPECT_EQ(ga.tree, gb.tree);
  for (std::size_t r = 0; r < every.n; ++r) {
    ASSERT_EQ(ga.leaf_map[r], rule_leaf(ga.tree.splits, every.m, r)) << "row " << r;
    ASSERT_EQ(ga.leaf_map[r], gb.leaf_map[r]) << "row " << r;
  }
}

// Levels 1 and 2 search histograms obtained by sibling subtraction; each
// must still pick the best split of a histogram built directly from the rows.
TEST(GrowTree, EachLevelIsTheBestSplitOfADirectlyBuiltHistogram) {
  const RandomFit fit;
  const GrowParams p = fit.params();
  const auto grown = fit.grow(p);
  ASSERT_TRUE(grown.has_value() && grown->has_value());
  const std::vector<Split>& splits = (*grown)->tree.splits;
  ASSERT_EQ(splits.size(), 3u);
  std::vector<std::uint8_t> map(fit.n, 0);
  std::vector<data::FeatureId> used;
  std::vector<std::uint8_t> codes;
  for (unsigned level = 0; level < splits.size(); ++level) {
    const std::vector<std::uint32_t> axes = admissible_axes(fit.m, fit.axes, used, p);
    const Hist hist =
        *build_histogram(HistInput{fit.m, fit.gh, fit.rows, map, std::size_t{1} << level, fit.weights, false}, axes);
    std::vector<std::size_t> n_bins;
    for (const std::uint32_t a : axes) n_bins.push_back(fit.m.grids[a].n_bins);
    const std::optional<SplitCandidate> best = *find_best_split(LevelSearch{hist, axes, n_bins, {}, codes, level}, p);
    ASSERT_TRUE(best.has_value()) << "level " << level;
    const Split direct{best->axis, static_cast<std::uint8_t>(best->bin_le), best->missing_left};
    ASSERT_EQ(splits[level], direct) << "level " << level;
    for (const std::uint32_t r : fit.rows) {
      if (direct.goes_low(fit.m.data[direct.axis][r])) map[r] |= static_cast<std::uint8_t>(1u << level);
    }
    used.push_back(fit.m.provenance[direct.axis].raw);
    codes.push_back(p.monotone_code(direct.axis));
  }
}

TEST(GrowTree, LeavesAreNewtonValuesOverTheListedRowsOnly) {
  const RandomFit fit;
  GrowParams p;
  p.eta = 0.3;
  p.lambda = 2.0;
  const auto grown = fit.grow(p);  // unit weights, no constraints
  ASSERT_TRUE(grown.has_value() && grown->has_value());
  const GrownTree& g = **grown;
  std::vector<double> G(8, 0.0), H(8, 0.0);
  for (const std::uint32_t r : fit.rows) {
    G[g.leaf_map[r]] += fit.gh.g[r];
    H[g.leaf_map[r]] += fit.gh.h[r];
  }
  for (unsigned l = 0; l < 8; ++l) {
    const float want = l < (1u << g.tree.depth) ? static_cast<float>(-G[l] / (H[l] + 2.0) * 0.3) : 0.0f;
    EXPECT_EQ(g.tree.leaves[l], want) << "leaf " << l;
  }
}

TEST(GrowTree, RankingNoiseIsAPureFunctionOfTheSeed) {
  const RandomFit fit;
  GrowParams p = fit.params();
  p.random_strength = 1e6;  // the noise decides the ranking
  p.round = 3;
  std::set<std::vector<std::uint32_t>> distinct;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    p.seed = seed;
    const auto a = fit.grow(p);
    ASSERT_TRUE(a.has_value() && a->has_value());
    {
      const auto guard = fq::testing::exactly_threads(2);
      const auto b = fit.grow(p);
      ASSERT_TRUE(b.has_value() && b->has_value());
      EXPECT_EQ((*a)->tree, (*b)->tree) << "seed " << seed;
      EXPECT_EQ((*a)->leaf_map, (*b)->leaf_map) << "seed " << seed;
    }
    std::vector<std::uint32_t> key;
    for (const Split& s : (*a)->tree.splits) key.insert(key.end(), {s.axis, s.bin_le, s.missing_left});
    distinct.insert(key);
  }
  EXPECT_GT(distinct.size(), 1u);
}

}  // namespace
}  // namespace fq::engine
