/*
 * Tests the greedy-selection ensemble. It checks that configuration refusals come in order, and
 * rebuilds the held-out row split and the per-candidate seeds by hand from `splitmix` keys. It
 * decodes hyperparameter grid points as mixed-radix indices and checks selection weights against
 * bootstrap picks worked out by hand. End-to-end fits check that a single candidate reproduces its
 * own run, and that the soup is the same for any thread count. The hand-built expectations repeat
 * the library's hashing formulas, so they agree only while those formulas are unchanged.
 */
#include "core/engine/greedy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/row_subset.h"
#include "core/loss/squared_error.h"
#include "tests/core/engine/fit_fixture.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/splitmix.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using fq::testing::kGoldenRatio;
using fq::testing::kItemStride;
using fq::testing::splitmix;
using testing::config_with;
using testing::make;
using testing::random_matrix;
using testing::spec_with;

// The expected values below mix this salt with the seed, so they agree with the library only while
// it is the salt the selection code uses.
constexpr std::uint64_t kSalt = 0x7EB08EDA39C9CB72ULL;

GreedySelect greedy(std::uint16_t library, std::uint16_t bags, std::uint8_t top_n) {
  // The grid lists come in the order max_bin, lambda, learning_rate, n_trees,
  // max_interaction_order and random_strength, with sizes 2, 2, 1, 2, 1 and 1.
  return GreedySelect{HpGrid{{16, 32}, {0.5f, 2.0f}, {0.2f}, {3, 5}, {2}, {0.0f}}, library, bags, top_n};
}

TEST(GreedySelectConfig, RefusesEachBadSettingInOrder) {
  struct Case {
    const char* name;
    std::function<void(GreedySelect&)> mutate;
    std::string message;
  };
  // Several cases break two settings at once, so the one reported shows the order of the checks:
  // library before bags, bags before top_n, an empty list before max_bin, and max_bin before
  // lambda.
  const std::vector<Case> cases = {
      {"library", [](auto& g) { g.library_size = 0; g.selection_bags = 0; }, "GreedySelect library_size must be > 0"},
      {"bags", [](auto& g) { g.selection_bags = 0; g.seed_top_n = 0; }, "GreedySelect selection_bags must be > 0"},
      {"top_n 0", [](auto& g) { g.seed_top_n = 0; }, "GreedySelect seed_top_n must be in 1..=library_size"},
      {"top_n above", [](auto& g) { g.seed_top_n = 5; }, "GreedySelect seed_top_n must be in 1..=library_size"},
      {"empty list", [](auto& g) { g.grid.random_strength.clear(); g.grid.max_bin = {1}; },
       "HpGrid candidate lists must be non-empty"},
      {"max_bin", [](auto& g) { g.grid.max_bin = {16, 255}; g.grid.lambda = {-1.0f}; },
       "HpGrid max_bin must be in 2..=254, got 255"},
      {"lambda", [](auto& g) { g.grid.lambda = {-0.0f, -1.0f}; }, "HpGrid lambda must be finite and >= 0, got -1"},
      {"learning_rate", [](auto& g) { g.grid.learning_rate = {-0.0f}; },
       "HpGrid learning_rate must be finite and > 0, got -0"},
      {"n_trees", [](auto& g) { g.grid.n_trees = {4, 0}; }, "HpGrid n_trees must be > 0"},
      {"order", [](auto& g) { g.grid.max_interaction_order = {4}; }, "HpGrid max_interaction_order must be in 1..=3, got 4"},
      {"random_strength", [](auto& g) { g.grid.random_strength = {std::numeric_limits<float>::infinity()}; },
       "HpGrid random_strength must be finite and >= 0, got inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoosterConfig config;
    config.ensemble.kind = EnsembleSpec::Kind::GreedySelect;
    // The base config (library 4, 2 bags, top 1) is first shown to validate, so each refusal comes
    // from the mutation alone.
    config.ensemble.greedy = greedy(4, 2, 1);
    ASSERT_TRUE(config.validate());
    c.mutate(config.ensemble.greedy);
    const Status r = config.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidConfig);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(GreedyHeldOutSplit, FirstFifthByHashedKeyAtLeastOneAndNotAll) {
  for (const std::uint32_t n : {2u, 3u, 10u, 26u}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    // Row j is keyed by `splitmix` of the salted seed and j times the stride; sorting the keys
    // gives the order of held-out selection.
    for (std::uint32_t j = 0; j < n; ++j) keyed.push_back({splitmix((9 ^ kSalt) ^ (j * kItemStride)), j});
    std::sort(keyed.begin(), keyed.end());
    // The held-out count is n / 5, clamped to at least 1 and at most n - 1: n = 2 gives 1, 3 gives
    // 1, 10 gives 2 and 26 gives 5.
    const std::uint32_t h = std::min(n - 1, std::max(1u, n / 5));
    std::vector<std::uint32_t> held;
    for (std::uint32_t k = 0; k < h; ++k) held.push_back(keyed[k].second);
    // Held-out rows are reported in ascending row order, not in key order.
    std::sort(held.begin(), held.end());
    const auto split = greedy_held_out_split(n, 9);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->held_out, held);
    EXPECT_EQ(split->train.size(), n - h);
  }
  const auto one = greedy_held_out_split(1, 9);
  // One row cannot be split into a non-empty held-out part and a non-empty training part, so it is
  // refused.
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(one.error().message(), "GreedySelect requires at least two rows for a held-out deviance split");
}

TEST(GreedyGridPoint, MixedRadixWithMaxBinFastestAndSeedsThatDiffer) {
  const HpGrid grid = greedy(1, 1, 1).grid;  // sizes 2, 2, 1, 2, 1, 1: eight points
  // max_bin varies fastest: digit 5 % 2 = 1 gives 32, then 2 % 2 = 0 gives lambda 0.5,
  // learning_rate has only one choice, and the remaining 1 picks n_trees 5.
  const GridPoint p5 = grid_point(grid, 5).value();  // 5 = 1 + 2 * (0 + 2 * 1)
  EXPECT_EQ(p5.max_bin, 32);
  EXPECT_EQ(p5.lambda, 0.5f);
  EXPECT_EQ(p5.n_trees, 5u);
  const GridPoint p13 = grid_point(grid, 13).value();  // wraps onto point 5
  EXPECT_EQ(p13.max_bin, p5.max_bin);
  EXPECT_EQ(p13.lambda, p5.lambda);
  EXPECT_EQ(p13.n_trees, p5.n_trees);
  // The item term's multiplier, 37, is the sum of the last two arguments, 32 + 5; the index also
  // enters through the golden-ratio term.
  EXPECT_EQ(candidate_seed(7, 5, 32), splitmix((5 * kGoldenRatio) ^ (7 ^ kSalt) ^ (37 * kItemStride)));
  // Index 13 decodes to the same grid point as 5 but still gets its own seed.
  EXPECT_NE(candidate_seed(7, 5, 32), candidate_seed(7, 13, 32));
  HpGrid empty = grid;
  empty.n_trees.clear();
  EXPECT_EQ(grid_point(empty, 0).error().message(), "HpGrid candidate lists must be non-empty");
}

// Two held-out rows, y = 0. Member 0 errs by 1 on row 0 (deviance 0.5),
// member 1 by 0.5 on row 0 and 0.9 on row 1 (deviance 0.53): member 0 ranks
// first. Per bootstrap (two draws of row 0 or 1), by hand:
//   [1, 1]: seed 0; 0 again (mix error 0 < 0.2025)        -> picks {2, 0}
//   mixed:  seed 0; then 1 (0.3825 < 0.5)                 -> picks {1, 1}
//   [0, 0]: seed 0 when only the best may seed: then 1 (0.5625 < 1) -> {1, 1};
//           seed 1 when both may (0.25 < 1): then 1 again (0.25 < 0.5625) -> {0, 2}
TEST(GreedySelectionWeights, FollowTheHandComputedPicksPerBootstrap) {
  const loss::SquaredError se;
  const std::vector<float> y = {0.0f, 0.0f}, w = {1.0f, 1.0f};
  const std::vector<LibraryMember> members = {{Model{}, {1.0f, 0.0f}, 0.5}, {Model{}, {0.5f, 0.9f}, 0.53}};
  constexpr std::uint16_t kBags = 40;
  constexpr std::uint64_t kSeed = 3;
  for (const std::uint8_t top_n : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(top_n));
    double expected_first = 0.0;
    bool saw_zero_zero = false;
    for (std::uint64_t r = 0; r < kBags; ++r) {
      // Row drawn for draw l of bag r, recomputed with the selection's hash so each bag's
      // bootstrap is known in advance.
      const auto draw = [&](std::uint64_t l) { return splitmix((r * kGoldenRatio) ^ (kSeed ^ kSalt) ^ (l * kItemStride)) % 2; };
      const std::uint64_t a = draw(0), b = draw(1);
      // Both draws on row 1: member 0 wins both picks, so it has weight 2 / 2 in this bag.
      if (a == 1 && b == 1) {
        expected_first += 2.0 / 2.0;
      } else if (a != b) {
        expected_first += 1.0 / 2.0;
      } else {
        saw_zero_zero = true;
        // Both draws on row 0: with top 1 the picks are one of each member; with top 2 member 1
        // seeds and wins both, so member 0 gets nothing.
        expected_first += top_n == 1 ? 1.0 / 2.0 : 0.0;
      }
    }
    // Without a [0, 0] bag the two top_n settings would expect the same weight, and the test would
    // not tell them apart.
    ASSERT_TRUE(saw_zero_zero) << "the seed must give the case that tells the two apart";
    // The final weight of member 0 is its mean share over all 40 bags.
    expected_first /= kBags;
    const auto weights = greedy_selection_weights(members, y, w, se, kBags, top_n, kSeed);
    ASSERT_TRUE(weights) << weights.error().render();
    EXPECT_DOUBLE_EQ((*weights)[0], expected_first);
    EXPECT_DOUBLE_EQ((*weights)[0] + (*weights)[1], 1.0);
  }
  // A member that reproduces y wins every pick: the other is never picked
  // and gets weight 0 (the soup then keeps none of its trees).
  const std::vector<LibraryMember> exact = {{Model{}, {0.5f, 0.9f}, 0.53}, {Model{}, {0.0f, 0.0f}, 0.0}};
  for (const std::uint8_t top_n : {1, 2}) {
    const auto weights = greedy_selection_weights(exact, y, w, se, 5, top_n, kSeed);
    ASSERT_TRUE(weights);
    EXPECT_EQ(*weights, (std::vector<double>{0.0, 1.0}));
  }
  // One member takes all the weight.
  const auto alone = greedy_selection_weights(std::span(members).first(1), y, w, se, 3, 1, kSeed);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, std::vector<double>{1.0});
}

TEST(GreedySelectionWeights, RefuseInconsistentSettings) {
  const loss::SquaredError se;
  const std::vector<float> y = {0.0f}, w = {1.0f};
  const std::vector<LibraryMember> members = {{Model{}, {1.0f}, 0.5}};
  struct Case {
    std::size_t n_members;
    std::uint16_t bags;
    std::uint8_t top_n;
    bool rows;
    std::string message;
  } cases[] = {
      {0, 1, 1, true, "GreedySelect requires at least one library member"},
      {1, 0, 1, true, "GreedySelect selection_bags and seed_top_n are inconsistent"},
      {1, 1, 0, true, "GreedySelect selection_bags and seed_top_n are inconsistent"},
      {1, 1, 2, true, "GreedySelect selection_bags and seed_top_n are inconsistent"},
      {1, 1, 1, false, "GreedySelect holdout set must be non-empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A case without rows passes empty y and weight spans, reaching the holdout check last.
    const std::span<const float> ys = c.rows ? std::span<const float>(y) : std::span<const float>();
    const std::span<const float> ws = c.rows ? std::span<const float>(w) : std::span<const float>();
    // The member count is cut from the one-member list, so a count of 0 gives an empty library.
    const auto r = greedy_selection_weights(std::span(members).first(c.n_members), ys, ws, se, c.bags, c.top_n, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

struct Data {
  data::BinnedMatrix matrix;
  std::vector<float> y;
};

Data greedy_data(std::size_t n) {
  // Random binned matrix with a fixed seed; y below reads the bins of the first two axes directly.
  Data d{random_matrix(n, {8, 6, 5}, 44), {}};
  for (std::size_t r = 0; r < n; ++r) {
    // y is half the bin of axis 0, minus 1 when axis 1's bin exceeds 2, plus 0.1 × (r mod 7); for
    // example, bins 4 and 3 at r = 0 give 2 - 1 + 0 = 1.
    d.y.push_back(0.5f * d.matrix.data[0][r] - (d.matrix.data[1][r] > 2 ? 1.0f : 0.0f) + 0.1f * static_cast<float>(r % 7));
  }
  return d;
}

Config greedy_config(GreedySelect g) {
  // The 10 trees and 0.1 rate are the base config; the single-candidate test below shows that the
  // candidate's run uses its grid point's tree count and rate instead.
  Config c = config_with(10, 0.1f);
  c.booster.ensemble.kind = EnsembleSpec::Kind::GreedySelect;
  c.booster.ensemble.greedy = std::move(g);
  return c;
}

// With one candidate the soup is that candidate's run on the training rows,
// with its grid point's settings and its own seed.
TEST(GreedySelectFit, OneMemberIsThatCandidatesRun) {
  const Data d = greedy_data(200);
  FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  spec.seed = 21;
  // One candidate, 3 bags and top 1: the only candidate is grid point 0.
  const auto m = Booster::fit(greedy_config(greedy(1, 3, 1)), d.matrix, d.y, spec);
  ASSERT_TRUE(m) << m.error().render();
  // The split is recomputed with the same row count and seed, so the training rows match those the
  // fit used.
  const HeldOutSplit split = greedy_held_out_split(200, 21).value();
  const OwnedFitData train = row_subset(d.matrix, d.y, std::nullopt, std::nullopt, split.train).value();
  // Grid point 0 settings: 3 trees, rate 0.2, lambda 0.5 and interaction order 2.
  Config one = config_with(3, 0.2f);
  one.lambda_ = 0.5f;
  FitSpec s = spec_with(spec.loss);
  s.interaction.max_order = 2;
  // Seed for candidate 0 under fit seed 21: index 0 in the golden-ratio term and 16 + 0 in the
  // item term.
  s.seed = splitmix((0 * kGoldenRatio) ^ (21 ^ kSalt) ^ (16 * kItemStride));
  const Model want = fit_single(one, train.matrix, train.y, s, {}).value();
  ASSERT_FALSE(want.trees.empty());
  // Trees and intercept must equal that single run exactly, so the soup adds no rescaling when one
  // member holds all the weight.
  EXPECT_EQ(m->trees, want.trees);
  EXPECT_EQ(m->f0, want.f0);
}

TEST(GreedySelectFit, SameModelForAnyThreadCountAndUnpickedMembersLeaveNoTrees) {
  const Data d = greedy_data(300);
  FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  spec.seed = 4;
  std::optional<Model> first;
  for (const std::size_t threads : {1u, 2u}) {
    // Forces the given worker count for this iteration only; the first model is the reference for
    // the next.
    const auto scope = fq::testing::exactly_threads(threads);
    const auto m = Booster::fit(greedy_config(greedy(4, 5, 2)), d.matrix, d.y, spec);
    ASSERT_TRUE(m) << m.error().render();
    if (!first) first = *m;
    EXPECT_EQ(*m, *first) << threads << " threads";
  }
  // Every tree of the soup is a member's tree scaled by a weight in (0, 1].
  for (const ScaledTree& st : first->trees) {
    EXPECT_GT(st.alpha, 0.0f);
    EXPECT_LE(st.alpha, 1.0f);
  }
}

}  // namespace
}  // namespace fq::engine
