/*
 * Tests the invariant checks run on a built explanation, and the tools they use. These include the
 * tree-scaled tolerance and `CheckPoints`, which enumerates cell tuples in odometer order up to
 * 2^20 and hashes them beyond. They also include the cumulative-weight cell sampler with its
 * lookup table, and the column-block evaluators `ModelOnCells` and `EffectsOnCells`, whose vector
 * paths must match the scalar path bit for bit under each ISA of the sweep. Banks come from
 * `explain_with_budget` on fixture models and references. Each `check_*` must catch its own
 * corruption, and `check_bank` runs them in a fixed order, so the first check to meet a fault
 * reports it.
 */
#include "core/explain/checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "core/explain/explain.h"
#include "tests/core/explain/model_fixture.h"
#include "tests/core/isa_sweep.h"

namespace fq::explain {
namespace {

using testing::add_tree;
using testing::empty_model;
using testing::random_model;
using testing::random_reference;

TEST(Tolerance, ScalesWithTreeCount) {
  // 4 / 8388608 equals 4.76837158203125e-07. The three values agree with that constant times the
  // tree count, zero counted as one.
  EXPECT_EQ(tolerance(0), 4.0 / 8388608.0);
  EXPECT_EQ(tolerance(1), 4.0 / 8388608.0);
  EXPECT_EQ(tolerance(1000), 1000 * 4.76837158203125e-07);
}

// `n` features of `cells` merged cells each (cells - 2 cuts).
MergedGrids grids_of(const std::vector<std::uint32_t>& cells) {
  // Builds grids with no model: for c cells, c - 2 cuts, each axis standing for model axis j with
  // 255 bins.
  MergedGrids g;
  for (std::size_t j = 0; j < cells.size(); ++j) {
    MergedAxis a;
    // Written as k + 2 < cells so that 0 or 1 cells give no cuts instead of an unsigned wrap.
    for (std::uint32_t k = 0; k + 2 < cells[j]; ++k) {
      a.cut_indices.push_back(k);
      a.cut_borders.push_back(static_cast<float>(k));
    }
    a.model_axis = j;
    a.model_n_bins = 255;
    g.axes.push_back(a);
  }
  return g;
}

TEST(CheckPoints, ExhaustiveUpToTwoToTheTwentyThenHashed) {
  // 32^4 = 1,048,576 = 2^20 is still enumerated. 32 x 33 x 32 x 32 is more, so points are hashed
  // and the count is capped at 2^20.
  const auto exact = CheckPoints::over({0, 1, 2, 3}, grids_of({32, 32, 32, 32})).value();
  EXPECT_TRUE(exact.exhaustive);
  EXPECT_EQ(exact.count, 1048576u);
  const auto hashed = CheckPoints::over({0, 1, 2, 3}, grids_of({32, 33, 32, 32})).value();
  EXPECT_FALSE(hashed.exhaustive);
  EXPECT_EQ(hashed.count, 1048576u);
  // No features: one empty tuple.
  const auto none = CheckPoints::over({}, grids_of({5})).value();
  EXPECT_EQ(none.count, 1u);

  // Odometer order: the last feature fastest.
  std::vector<std::uint32_t> x(4, 9);
  // 33 = 1 x 32 + 1, so the last two features hold 1 and the first two 0.
  exact.fill(33, x);
  EXPECT_EQ(x, (std::vector<std::uint32_t>{0, 0, 1, 1}));

  // Hashed cells, recomputed from the mixing constants.
  const auto expected_cell = [](std::uint64_t j, std::uint64_t k, std::uint64_t cells) {
    std::uint64_t z = j * 0x9E3779B97F4A7C15ull + k * 0xBF58476D1CE4E5B9ull;
    std::uint64_t a = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    return (a ^ (a >> 27)) % cells;
  };
  // Point 0, feature 0 hashes z = 0 to cell 0; the other features of point
  // 0 follow the formula like any other point.
  hashed.fill(0, x);
  // For j = 0, k = 0 both mixes stay 0, so the cell is 0 whatever the cell count.
  EXPECT_EQ(x[0], 0u);
  for (std::uint64_t j : {0ull, 1ull, 2ull, 777ull, 1048575ull}) {
    hashed.fill(j, x);
    const std::uint32_t cells[4] = {32, 33, 32, 32};
    for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(x[k], expected_cell(j, k, cells[k])) << j << " " << k;
  }
}

TEST(Sampler, DrawsTheFirstCellWhoseCumulativeWeightExceedsU) {
  // Weights 0.2, 0, 0.3, -0.1 (counted as 0), 0.5: sums 0.2, 0.2, 0.5, 0.5, 1.
  const std::vector<double> cum = cumulative_weights(std::vector<double>{0.2, 0.0, 0.3, -0.1, 0.5});
  EXPECT_EQ(cum, (std::vector<double>{0.2, 0.2, 0.5, 0.5, 1.0}));
  // u = (hash >> 11) x 2^-53 x 1; 0.2 lies between k = 1801439850948198 and
  // the next k (0.2 is 1801439850948198.5 x 2^-53).
  const auto hash_of = [](std::uint64_t k) { return k << 11; };
  struct Case {
    std::uint64_t hash;
    std::uint32_t cell;
  };
  const Case cases[] = {
      {0, 0},                                  // u = 0
      {hash_of(1801439850948198), 0},          // u just below 0.2
      {hash_of(1801439850948199), 2},          // u just above 0.2: cell 1 weighs nothing
      {hash_of(std::uint64_t{1} << 51), 2},    // u = 0.25
      {hash_of(std::uint64_t{1} << 52), 4},    // u = 0.5 exactly: 0.5 does not exceed it
      {hash_of(3 * (std::uint64_t{1} << 51)), 4},  // u = 0.75
      {~std::uint64_t{0}, 4},                  // the largest u, below 1
      {hash_of((std::uint64_t{1} << 52) - 1) | 0x7FF, 2},  // the low 11 bits are dropped
  };
  // The drawn cell is the first whose cumulative weight exceeds u.
  for (const Case& c : cases) EXPECT_EQ(sampled_cell(c.hash, cum), c.cell) << std::hex << c.hash;
  // A trailing cell of zero weight is never drawn, even by the largest u.
  const std::vector<double> tail = cumulative_weights(std::vector<double>{0.5, 0.5, 0.0});
  // The sums are {0.5, 1, 1}; the largest u is below 1, so the search stops at cell 1.
  EXPECT_EQ(sampled_cell(~std::uint64_t{0}, tail), 1u);
}

TEST(Sampler, TheTableDrawsWhatThePlainSearchDraws) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> weight(0.0, 1.0);
  std::vector<std::vector<double>> weight_lists = {{1.0}, {0.25, 0.75}, {0.2, 0.0, 0.3, -0.1, 0.5}, {0.5, 0.5, 0.0}};
  // Many cells of uneven weight, some too light to own a range of hashes.
  std::vector<double> uneven(200);
  // Every seventh cell gets a weight of 1e-9, too small to own a range of hashes.
  for (std::size_t c = 0; c < uneven.size(); ++c) uneven[c] = c % 7 == 0 ? 1e-9 : weight(gen);
  weight_lists.push_back(uneven);
  for (const std::vector<double>& w : weight_lists) {
    const std::vector<double> cum = cumulative_weights(w);
    const CellSampler sampler(cum);
    std::vector<std::uint64_t> hashes{0, ~std::uint64_t{0}};
    // Both ends of every range of hashes, and random ones.
    for (std::uint64_t b = 0; b < 1024; ++b) {
      // b << 54 starts each of the 1024 ranges set by the top ten bits, and the value below it
      // ends the previous one. For b = 0 it wraps to the largest hash.
      hashes.push_back(b << 54);
      hashes.push_back((b << 54) - 1);
    }
    for (int i = 0; i < 100000; ++i) hashes.push_back(gen());
    for (std::uint64_t h : hashes) ASSERT_EQ(sampler.cell(h), sampled_cell(h, cum)) << std::hex << h;
  }
}

// Compares exact bits, so -0.0 versus +0.0 counts as a difference.
std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// Runs each test once per ISA given by `GetParam()`.
class ModelOnCellsPaths : public fq::testing::IsaSweep {};

// Every path gives every point of the grid the bits of `ensemble_f64` on the
// representative row: trees of each depth, in pairs and alone (an odd
// count), with and without a correction table, an f0 and leaves of -0
// (signed zeros), splits sending missing either way, bin_le at either end of
// the grid, and blocks longer than a vector step.
TEST_P(ModelOnCellsPaths, EqualsEnsembleF64OnRepresentativeRows) {
  engine::Model m = random_model({40, 9, 33, 6}, 38, 3, 11);
  add_tree(m, {{2, 1, true}}, {0.25f, -0.75f}, 0.3f);
  add_tree(m, {{1, 7, false}, {3, 4, true}}, {-0.0f, 1.5f, 2.0f, -3.0f}, 0.7f);
  add_tree(m, {{0, 38, true}, {2, 31, false}, {1, 1, false}}, {1, 2, 3, 4, 5, 6, 7, 8}, 0.2f);
  // A -0.0 leaf and a -0.0 intercept check that signed zeros come through every path unchanged.
  m.trees[3].tree.leaves[2] = -0.0f;
  m.f0 = -0.0f;
  engine::CorrectionTable ct;
  ct.axes = {0};
  const MergedGrids pre = MergedGrids::from_model(m).value();
  // The correction covers feature 0 with the grid's own cell count and bin-to-cell map, so it
  // lines up with the merged cells. Its values 0.125, 0.25, ... differ per cell.
  ct.shape = {static_cast<std::uint32_t>(pre.axes[0].n_cells())};
  ct.bin_to_cell = {pre.axes[0].bin_to_cell_table()};
  for (std::uint32_t c = 0; c < ct.shape[0]; ++c) ct.values.push_back(0.125 * (c + 1));
  // The same grid is checked without and then with the correction.
  for (const bool corrected : {false, true}) {
    if (corrected) m.correction = engine::CorrectionBank{{ct}};
    ASSERT_TRUE(m.validate().has_value());
    const MergedGrids g = MergedGrids::from_model(m).value();
    const ModelOnCells on = ModelOnCells::build(m, g).value();
    const CheckPoints points = CheckPoints::over({0, 1, 2, 3}, g).value();
    // Exhaustive, so every cell tuple is compared, and more than 5000 points span several blocks.
    ASSERT_TRUE(points.exhaustive);
    ASSERT_GT(points.count, 5000u);
    // `for_each_column_block` fills each point's cells through the first callback. It hands the
    // second callback blocks of cell columns starting at point j0, stopping on an error `Status`.
    const Status s = for_each_column_block(
        points.count, g.size(), points.features, [&](std::uint64_t j, std::span<std::uint32_t> x) { points.fill(j, x); },
        [&](std::uint64_t j0, const CellColumns& block) -> Status {
          std::vector<double> f(block.n);
          EXPECT_TRUE(on.values(block, f, GetParam()).has_value());
          std::vector<std::uint32_t> x;
          std::vector<std::uint8_t> row(g.size());
          for (std::size_t i = 0; i < block.n; ++i) {
            block.point(i, x);
            // Each merged cell maps to a model bin inside it, so `ensemble_f64` on that row is the
            // value the cell must carry.
            for (std::size_t k = 0; k < row.size(); ++k) row[k] = g.axes[k].rep_model_bin(x[k]).value();
            EXPECT_EQ(bits_of(f[i]), bits_of(m.ensemble_f64(row).value())) << "point " << j0 + i;
          }
          return {};
        });
    ASSERT_TRUE(s.has_value());
  }
}

FQ_INSTANTIATE_ISA_SWEEP(ModelOnCellsPaths);

class EffectsOnCellsPaths : public fq::testing::IsaSweep {};

// The vector paths add each point's terms as the plain one does (which the
// next test holds to the bank's own queries): the score alone, the shares
// alone and both, on tables of one to three features and factored triples,
// over a block whose length is no multiple of a vector step.
TEST_P(EffectsOnCellsPaths, EveryPathAddsThePlainTerms) {
  const engine::Model m = random_model({6, 5, 7, 4}, 20, 3, 8);
  const MergedGrids g = MergedGrids::from_model(m).value();
  const std::vector<std::uint32_t> all{0, 1, 2, 3};
  const auto fill = [&](std::uint64_t j, std::span<std::uint32_t> cells) {
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = hashed_cell(j, k, static_cast<std::uint32_t>(g.axes[k].n_cells()));
  };
  // The whole budget keeps three-way tables; a small one factors them.
  std::vector<std::size_t> orders;
  std::size_t factored = 0;
  // The default budget keeps three-way tables; 40 cells forces triples to be factored, so both
  // kinds of term are exercised.
  for (const std::uint64_t max_table_cells : {ExplainBudget{}.max_table_cells, std::uint64_t{40}}) {
    ExplainBudget budget;
    budget.max_table_cells = max_table_cells;
    const TableBank bank =
        explain_with_budget(m, random_reference(m, 100, 2), RefMeasure::product_marginals(1.0f), budget).value();
    factored += bank.factored.size();
    std::vector<std::vector<std::uint32_t>> raws;
    std::vector<const Tensor*> tensors;
    for (const EffectTable& t : bank.tables) {
      raws.push_back(t.features.ids);
      tensors.push_back(&t.values);
      orders.push_back(t.features.ids.size());
    }
    // `tensors` points into `bank`, which lives only for this iteration, so `effects` is used
    // within it.
    const EffectsOnCells effects = EffectsOnCells::of(raws, tensors, bank.factored, g);
    ASSERT_TRUE(effects.fast());
    const Status s = for_each_column_block(1003, g.size(), all, fill, [&](std::uint64_t, const CellColumns& block) -> Status {
      const std::size_t n = block.n;
      struct Sums {
        std::vector<double> acc, shares;
      };
      const auto run = [&](Isa isa, bool with_acc, bool with_shares) {
        // Distinct non-zero starting values make each point's sum depend on its own start, which
        // the scalar and vector paths must handle alike.
        Sums out{std::vector<double>(n), std::vector<double>(n)};
        for (std::size_t i = 0; i < n; ++i) {
          out.acc[i] = 0.5 + 0.001 * static_cast<double>(i);
          out.shares[i] = -0.25 - 0.003 * static_cast<double>(i);
        }
        // An empty span skips that output.
        effects.accumulate(block, with_acc ? std::span<double>(out.acc) : std::span<double>(),
                           with_shares ? std::span<double>(out.shares) : std::span<double>(), isa);
        return out;
      };
      for (const auto& [with_acc, with_shares] : {std::pair{true, true}, {true, false}, {false, true}}) {
        const Sums want = run(Isa::Scalar, with_acc, with_shares);
        const Sums got = run(GetParam(), with_acc, with_shares);
        for (std::size_t i = 0; i < n; ++i) {
          EXPECT_EQ(bits_of(got.acc[i]), bits_of(want.acc[i])) << "acc " << with_acc << with_shares << " point " << i;
          EXPECT_EQ(bits_of(got.shares[i]), bits_of(want.shares[i]))
              << "shares " << with_acc << with_shares << " point " << i;
        }
      }
      return {};
    });
    ASSERT_TRUE(s.has_value());
  }
  // Across both budgets there must be tables of each order 1-3 and at least one factored triple.
  for (std::size_t k = 1; k <= 3; ++k) EXPECT_NE(std::count(orders.begin(), orders.end(), k), 0) << k;
  EXPECT_NE(factored, 0u);
}

FQ_INSTANTIATE_ISA_SWEEP(EffectsOnCellsPaths);

TEST(PointBlocks, BlockEvaluationMatchesOnePointQueries) {
  const engine::Model m = random_model({6, 5, 7, 4}, 20, 3, 8);
  ExplainBudget budget;
  budget.max_table_cells = 40;  // factors the triples
  const TableBank bank =
      explain_with_budget(m, random_reference(m, 100, 2), RefMeasure::product_marginals(1.0f), budget).value();
  ASSERT_FALSE(bank.factored.empty());
  const MergedGrids g = MergedGrids::from_model(m).value();
  const ModelOnCells on = ModelOnCells::build(m, g).value();
  std::vector<std::vector<std::uint32_t>> raws;
  std::vector<const Tensor*> tensors;
  for (const EffectTable& t : bank.tables) {
    raws.push_back(t.features.ids);
    tensors.push_back(&t.values);
  }
  const EffectsOnCells effects = EffectsOnCells::of(raws, tensors, bank.factored, g);
  ASSERT_TRUE(effects.fast());

  // More points than one block, the last block partial. Blocks may run on
  // several threads, so each keeps its own buffers.
  const std::uint64_t count = kColumnBlock + 5;
  std::mutex seen_mutex;
  std::vector<std::pair<std::uint64_t, std::size_t>> seen;
  const auto fill = [&](std::uint64_t j, std::span<std::uint32_t> cells) {
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = hashed_cell(j, k, static_cast<std::uint32_t>(g.axes[k].n_cells()));
  };
  const std::vector<std::uint32_t> all{0, 1, 2, 3};
  const Status s = for_each_column_block(count, g.size(), all, fill, [&](std::uint64_t j0, const CellColumns& block) -> Status {
    {
      const std::lock_guard lock(seen_mutex);
      seen.emplace_back(j0, block.n);
    }
    std::vector<std::uint32_t> x;
    std::vector<double> f(block.n, 0.0);
    // Both start at f0: after `accumulate`, `acc` must equal the bank's score and `shares` f0 plus
    // the sum of the Shapley values.
    std::vector<double> acc(block.n, bank.f0);
    std::vector<double> shares(block.n, bank.f0);
    EXPECT_TRUE(on.values(block, f).has_value());
    effects.accumulate(block, acc, shares);
    // Checks every 97th point, which still reaches both blocks.
    for (std::size_t i = 0; i < block.n; i += 97) {
      block.point(i, x);
      std::vector<std::uint32_t> want(g.size());
      fill(j0 + i, want);
      EXPECT_EQ(x, want);
      std::vector<std::uint8_t> row(g.size());
      // Indexes the row by model axis, which `ensemble_f64` expects.
      for (std::size_t k = 0; k < row.size(); ++k) row[g.axes[k].model_axis] = g.axes[k].rep_model_bin(x[k]).value();
      EXPECT_EQ(f[i], m.ensemble_f64(row).value());
      EXPECT_EQ(acc[i], bank.score(x).value());
      double shap_sum = bank.f0;
      const std::vector<double> phi = bank.shap(x).value();
      for (double p : phi) shap_sum += p;
      // Shares are held only to 1e-12, not bit for bit like `acc`.
      EXPECT_NEAR(shares[i], shap_sum, 1e-12);
    }
    return {};
  });
  ASSERT_TRUE(s.has_value());
  // The blocks tile the points, each visited once.
  std::sort(seen.begin(), seen.end());
  std::uint64_t next = 0;
  for (const auto& [j0, n] : seen) {
    EXPECT_EQ(j0, next);
    next += n;
  }
  EXPECT_EQ(next, count);
}

// A model, its grids, reference weights and bank, all from one reference, so the checks see
// consistent inputs.
struct Built {
  engine::Model model;
  MergedGrids grids;
  WeightCache weights;
  TableBank bank;
};

Built built_bank() {
  Built b;
  b.model = random_model({6, 5, 7, 4}, 20, 3, 5);
  const data::BinnedMatrix x = random_reference(b.model, 300, 9);
  b.bank = explain_with_budget(b.model, x, RefMeasure::product_marginals(1.0f), ExplainBudget{}).value();
  b.grids = MergedGrids::from_model(b.model).value();
  // Built with the same reference and measure as the bank.
  b.weights = build_weights(x, b.grids, RefMeasure::product_marginals(1.0f)).value();
  return b;
}

TEST(Checks, EachCatchesItsCorruption) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(TableBank&, double tau)> corrupt;
    std::function<Status(const Built&, const TableBank&)> check;
    Invariant invariant;
  };
  // Falls back to the first table when the bank has no pair.
  const auto first_pair = [](TableBank& bank) -> EffectTable& {
    for (EffectTable& t : bank.tables)
      if (t.features.order() == 2) return t;
    return bank.tables[0];
  };
  const Case cases[] = {
      {"a cell off by more than tau", [](TableBank& bank, double tau) { (*bank.tables[0].values.dense())[1] += 2 * tau; },
       [](const Built& b, const TableBank& bank) { return check_reconstruction(b.model, bank); },
       Invariant::Reconstruction},
      {"a NaN cell", [&](TableBank& bank, double) { (*bank.tables[0].values.dense())[1] = nan; },
       [](const Built& b, const TableBank& bank) { return check_reconstruction(b.model, bank); },
       Invariant::Reconstruction},
      {"a shifted intercept", [](TableBank& bank, double tau) { bank.f0 += 2 * tau; },
       [](const Built& b, const TableBank& bank) {
         return check_mass_conservation(b.model, bank, b.grids, b.weights);
       },
       Invariant::MassConservation},
      {"a slice moved off zero mean",
       [&](TableBank& bank, double) {
         // Raising every cell of a pair by 0.5 moves each slice's weighted mean off zero, which
         // the purity check refuses.
         for (double& v : *first_pair(bank).values.dense()) v += 0.5;
       },
       [](const Built& b, const TableBank& bank) { return check_purity(bank, b.weights, tolerance(b.model.trees.size())); },
       Invariant::Decomposability},
      {"a variance off", [](TableBank& bank, double) { bank.tables[0].variance += 0.01; },
       [](const Built& b, const TableBank& bank) { return check_variance_sum(b.model, bank, b.grids, b.weights); },
       Invariant::VarianceSum},
      {"a NaN variance", [&](TableBank& bank, double) { bank.tables[0].variance = nan; },
       [](const Built& b, const TableBank& bank) { return check_variance_sum(b.model, bank, b.grids, b.weights); },
       Invariant::VarianceSum},
      {"a cell off for the Shapley check",
       [](TableBank& bank, double tau) { (*bank.tables[0].values.dense())[0] -= 2 * tau; },
       [](const Built& b, const TableBank& bank) { return check_three_way_equal(b.model, bank, b.grids); },
       Invariant::ThreeWayEqual},
  };
  const Built b = built_bank();
  const double tau = tolerance(b.model.trees.size());
  // The whole intact bank passes before any corruption.
  ASSERT_TRUE(check_bank(b.model, b.bank, b.grids, b.weights).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.check(b, b.bank).has_value());  // the intact bank passes
    // Each case corrupts its own copy, so the cases stay independent.
    TableBank bad = b.bank;
    c.corrupt(bad, tau);
    const auto r = c.check(b, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Invariant);
    EXPECT_EQ(r.error().invariant_value(), c.invariant);
  }
}

TEST(Checks, BrokenStateIsReportedByTheStepThatMeetsIt) {
  const Built b = built_bank();
  const double tau = tolerance(b.model.trees.size());
  const auto first_pair = [](TableBank& bank) -> EffectTable& {
    for (EffectTable& t : bank.tables)
      if (t.features.order() == 2) return t;
    return bank.tables[0];
  };
  struct Case {
    const char* rendered;
    std::function<Status(const Built&)> run;
  };
  const Case cases[] = {
      {"internal bug: purity cell escaped axis weights",
       [&](const Built& built) {
         TableBank bank = built.bank;
         WeightCache short_weights = built.weights;
         // Drops the last weight of one axis, so a cell of the pair finds no weight.
         short_weights.w[first_pair(bank).features.ids[0]].pop_back();
         return check_purity(bank, short_weights, tau);
       }},
      {"internal bug: purity coord out of range",
       [&](const Built& built) {
         TableBank bad = built.bank;
         EffectTable& t = first_pair(bad);
         // The second coordinate lies far outside the table.
         t.values.assign_sparse({{1, 0.5}, {1000000, 0.5}});
         return check_purity(bad, built.weights, tau);
       }},
      {"internal bug: mass tuple shorter than support",
       [&](const Built& built) {
         engine::Model twice = built.model;
         // A tree splitting feature 0 at both levels has a support of one feature but two split
         // levels.
         add_tree(twice, {{0, 1, false}, {0, 2, false}}, {1, 2, 3, 4});
         return check_mass_conservation(twice, built.bank, built.grids, built.weights);
       }},
      {"internal bug: check tuple shorter than feats",
       [&](const Built& built) {
         // Feature id `grids.size()` is one past the last grid.
         const std::vector<std::uint32_t> beyond{0, static_cast<std::uint32_t>(built.grids.size())};
         return for_each_column_block(
             1, built.grids.size(), beyond, [](std::uint64_t, std::span<std::uint32_t>) {},
             [](std::uint64_t, const CellColumns&) -> Status { return {}; });
       }},
  };
  for (const Case& c : cases) {
    const Status r = c.run(b);
    ASSERT_FALSE(r.has_value()) << c.rendered;
    EXPECT_EQ(r.error().render(), c.rendered);
  }
}

TEST(Checks, ACorruptedBankFailsReconstructionFirst) {
  const Built b = built_bank();
  TableBank bad = b.bank;
  // Off by more than tau everywhere the table is read: every later check
  // would fail too, but reconstruction runs first.
  for (double& v : *bad.tables.back().values.dense()) v += 1e-3;
  const auto r = check_bank(b.model, bad, b.grids, b.weights);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "invariant violated: Reconstruction (ensemble == intercept + \u03a3 tables)");
}

TEST(Checks, AFaultyShapleyQuerySurfacesOnlyInTheLastCheck) {
  // With one merged grid missing from the bank, the bank's Shapley values
  // have no place for the last feature, while its scores are still right.
  const Built b = built_bank();
  TableBank short_grids = b.bank;
  // Drops one merged grid from the bank's own copy; the checks still get the full grids.
  short_grids.grids.pop_back();
  const auto shap_fault = check_bank(b.model, short_grids, b.grids, b.weights);
  ASSERT_FALSE(shap_fault.has_value());
  EXPECT_EQ(shap_fault.error().render(), "internal bug: shap raw index escaped phi");
  // A variance off as well: the variance check, which runs before the
  // three-way check, reports it.
  short_grids.tables[0].variance += 0.01;
  const auto variance = check_bank(b.model, short_grids, b.grids, b.weights);
  ASSERT_FALSE(variance.has_value());
  EXPECT_EQ(variance.error().kind(), CoreError::Kind::Invariant);
  EXPECT_EQ(variance.error().invariant_value(), Invariant::VarianceSum);
}

TEST(Checks, HashedPointsAndTheSampledVarianceCatchCorruptions) {
  // Five features of 20 cells: 3,200,000 cell tuples, so the checks visit
  // hashed points and sample the variance.
  engine::Model m = empty_model({21, 21, 21, 21, 21}, 0.5f);
  for (std::uint32_t f = 0; f < 5; ++f)
    for (int le = 1; le <= 18; ++le)
      add_tree(m, {{f, static_cast<std::uint8_t>(le), le % 2 == 0}},
               {0.1f * static_cast<float>(f + 1), -0.05f * static_cast<float>(le % 5)});
  const engine::Model interactions = random_model({21, 21, 21, 21, 21}, 30, 3, 17);
  // Appends interaction trees so that pairs and triples appear.
  m.trees.insert(m.trees.end(), interactions.trees.begin(), interactions.trees.end());
  const data::BinnedMatrix x = random_reference(m, 500, 3);
  const auto built = explain_with_budget(m, x, RefMeasure::product_marginals(1.0f), ExplainBudget{});
  ASSERT_TRUE(built.has_value()) << built.error().render();
  const TableBank& bank = *built;
  const MergedGrids g = MergedGrids::from_model(m).value();
  const WeightCache w = build_weights(x, g, RefMeasure::product_marginals(1.0f)).value();
  const auto points = CheckPoints::over(model_features(m).value(), g).value();
  // Too many tuples to enumerate, so the checks use hashed points.
  ASSERT_FALSE(points.exhaustive);
  ASSERT_TRUE(check_bank(m, bank, g, w).has_value());

  double total = 0.0;
  for (const EffectTable& t : bank.tables) total += t.variance;
  ASSERT_GT(total, 0.0);
  // The sampled check allows 5 % of |variance| + |sum|, about a tenth of the
  // total: a sum raised by 5 % of it passes, one raised by a quarter fails.
  struct Case {
    double raise;
    bool passes;
  };
  for (const Case& c : {Case{0.05, true}, Case{0.25, false}}) {
    TableBank bad = bank;
    // Raises one table's variance by a fraction of the total.
    bad.tables[0].variance += c.raise * total;
    const auto r = check_variance_sum(m, bad, g, w);
    ASSERT_EQ(r.has_value(), c.passes) << c.raise;
    if (!c.passes) {
      EXPECT_EQ(r.error().invariant_value(), Invariant::VarianceSum);
    }
  }

  // One cell of one main effect off by more than tau: some hashed point
  // lands in it.
  TableBank bad = bank;
  // A main effect of 20 cells: cell 7 is almost surely hit by some of the hashed points.
  ASSERT_EQ(bad.tables[0].features.order(), 1u);
  (*bad.tables[0].values.dense())[7] += 1e-3;
  const auto r = check_bank(m, bad, g, w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().invariant_value(), Invariant::Reconstruction);
}

TEST(Checks, RawAccumulationMustReproduceTheModel) {
  engine::Model m = random_model({6, 5, 4}, 8, 2, 3);
  const MergedGrids g = MergedGrids::from_model(m).value();
  Accumulated acc = accumulate(m, g, ExplainBudget{}).value();
  ASSERT_TRUE(verify_raw_accumulation(m, g, acc.raw, acc.intercept, {}).has_value());
  acc.intercept += 1e-3;
  const auto r = verify_raw_accumulation(m, g, acc.raw, acc.intercept, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "internal bug: raw accumulation does not reconstruct the ensemble");
}

}  // namespace
}  // namespace fq::explain
