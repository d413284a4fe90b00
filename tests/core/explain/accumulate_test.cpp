/*
 * Tests `accumulate` and `fold_corrections`. `accumulate` turns a model's trees into one raw table
 * per feature set over the merged grids, under a per-table and a whole-bank cell budget, and uses
 * the overflow policy to decide what happens to a table over budget. Each test builds a model with
 * the fixture's `empty_model` and `add_tree`, derives grids with `MergedGrids::from_model`, then
 * checks either the accepted tables or the refusal's kind, message, cells and budget.
 * `fold_corrections` then adds a model's correction tables into the accumulated raw tables.
 */
#include "core/explain/accumulate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "tests/core/explain/model_fixture.h"

namespace fq::explain {
namespace {

using testing::add_tree;
using testing::empty_model;

// Depth-1 trees on `axis` with bin_le 1..n_cuts give the feature n_cuts + 2
// merged cells.
void add_cuts(engine::Model& m, std::uint32_t axis, int n_cuts) {
  // Cut k sits at bin_le k, so every call adds the same set of cuts. A tree elsewhere that splits
  // at a bin already cut adds no cell: the pair tree's bin 1 below shares cut 1, which keeps the
  // pair at 5 x 5.
  for (int k = 1; k <= n_cuts; ++k) add_tree(m, {{axis, static_cast<std::uint8_t>(k), false}}, {0.5f, -0.5f});
}

// Three features with 150, 200 and 100 merged cells and one tree on all
// three: a three-way table of 3,000,000 cells.
engine::Model big_triple_model() {
  // Three features of 255 model bins each.
  engine::Model m = empty_model({255, 255, 255});
  // 148 cuts give 150 cells, 198 give 200, 98 give 100. The triple tree's splits at bins 5, 7 and
  // 9 fall on existing cuts, so 150 x 200 x 100 = 3,000,000 holds.
  add_cuts(m, 0, 148);
  add_cuts(m, 1, 198);
  add_cuts(m, 2, 98);
  // A depth-3 tree has 2^3 = 8 leaves.
  add_tree(m, {{0, 5, false}, {1, 7, true}, {2, 9, false}}, {1, 2, 3, 4, 5, 6, 7, 8});
  return m;
}

TEST(Accumulate, ThreeWayTableOverBudget) {
  const engine::Model m = big_triple_model();
  const MergedGrids grids = MergedGrids::from_model(m).value();
  ExplainBudget budget;
  budget.overflow = OverflowPolicy::Error;
  // With no size set, the refusal reports a table budget of 2,000,000 cells, which the
  // 3,000,000-cell triple exceeds.
  const auto err = accumulate(m, grids, budget);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), CoreError::Kind::TableBudget);
  EXPECT_EQ(err.error().message(), "table FeatureSet([0, 1, 2])");
  EXPECT_EQ(err.error().cells(), 3000000u);
  EXPECT_EQ(err.error().budget(), 2000000u);

  // Under Factored the triple is recorded but not built. The raw tables left are the three main
  // effects from the `add_cuts` trees.
  budget.overflow = OverflowPolicy::Factored;
  const Accumulated acc = accumulate(m, grids, budget).value();
  EXPECT_EQ(acc.factored, (std::set<FeatureSet>{FeatureSet{{0, 1, 2}}}));
  EXPECT_FALSE(acc.raw.contains(FeatureSet{{0, 1, 2}}));
  EXPECT_EQ(acc.raw.size(), 3u);
}

TEST(Accumulate, BudgetFailuresOfEachPolicy) {
  // A pair over the table budget cannot be factored.
  engine::Model pair = empty_model({6, 6});
  add_tree(pair, {{0, 1, false}, {1, 1, false}}, {1, 2, 3, 4});
  add_cuts(pair, 0, 3);
  add_cuts(pair, 1, 3);  // 5 x 5 cells
  // 25 cells exceed the 10-cell budget. Being order 2, the pair cannot take the factored path, as
  // the rendered text states.
  ExplainBudget small;
  small.max_table_cells = 10;
  const auto p = accumulate(pair, MergedGrids::from_model(pair).value(), small);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().render(),
            "table budget exceeded: only order-3 effects can be factored; FeatureSet([0, 1]) would materialize 25 "
            "cells (budget 10)");

  // Dense tables together over the bank budget: {0, 1} (25) then {0} (5).
  ExplainBudget bank;
  bank.max_bank_cells = 29;
  const auto b = accumulate(pair, MergedGrids::from_model(pair).value(), bank);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "bank");
  // `cells()` is the running total when the budget is crossed, 25 + 5, not the 35 cells all tables
  // would need.
  EXPECT_EQ(b.error().cells(), 30u);
  EXPECT_EQ(b.error().budget(), 29u);

  // A sparse table filled to 6 %: 10 x 10 cells, one tree non-zero on the 3
  // x 2 cells low on both features.
  engine::Model sparse = empty_model({10, 10});
  // Leaf 3 is the one with both splits low. Missing goes high on both features, so bins 1-3 of
  // feature 0 and bins 1-2 of feature 1 give 3 x 2 = 6 of the 100 cells.
  add_tree(sparse, {{0, 3, false}, {1, 2, false}}, {0, 0, 0, 1});
  add_cuts(sparse, 0, 8);
  add_cuts(sparse, 1, 8);
  ExplainBudget fallback;
  fallback.overflow = OverflowPolicy::SparseFallback;
  // 100 cells exceed the 50-cell budget, so the sparse fallback is tried, and density 6/100 is
  // above the default 0.05.
  fallback.max_table_cells = 50;
  const MergedGrids sg = MergedGrids::from_model(sparse).value();
  const auto s = accumulate(sparse, sg, fallback);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "sparse table FeatureSet([0, 1]) density 0.060000 exceeds threshold 0.050000");
  EXPECT_EQ(s.error().cells(), 100u);
  EXPECT_EQ(s.error().budget(), 50u);
  // The threshold is inclusive: a density equal to it, 0.06, is accepted.
  fallback.density_threshold = 0.06;
  const Accumulated ok = accumulate(sparse, sg, fallback).value();
  const Tensor& t = ok.raw.at(FeatureSet{{0, 1}}).tensor;
  ASSERT_TRUE(t.is_sparse());
  EXPECT_EQ(t.stored(), 6u);
  // Each cell index equals its bin here, and cell 0 is missing. So (3, 2) is the last low cell on
  // both features, and (4, 2) is the first cell high on feature 0.
  EXPECT_EQ(t.at(std::vector<std::uint32_t>{3, 2}), 1.0);
  EXPECT_EQ(t.at(std::vector<std::uint32_t>{4, 2}), 0.0);

  // Negative, above one and NaN thresholds are each refused as configuration errors before any
  // table is built.
  for (double bad : {-0.1, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
    fallback.density_threshold = bad;
    const auto r = accumulate(sparse, sg, fallback);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), "invalid config: SparseFallback density_threshold must be finite and in [0, 1]");
  }
}

TEST(Accumulate, BudgetsAreInclusive) {
  // {0, 1} of 25 cells, then {0} and {1} of 5 each: 35 cells in all.
  engine::Model m = empty_model({6, 6});
  add_tree(m, {{0, 1, false}, {1, 1, false}}, {1, 2, 3, 4});
  add_cuts(m, 0, 3);
  add_cuts(m, 1, 3);
  const MergedGrids grids = MergedGrids::from_model(m).value();
  struct Case {
    OverflowPolicy policy;
    std::uint64_t max_table_cells;
    std::uint64_t max_bank_cells;
    const char* refused;  // null: accepted with every table dense
  };
  // Exact budgets of 25 and 35 are accepted under either policy with no table made sparse. One
  // cell less on either budget refuses at that budget.
  const Case cases[] = {
      {OverflowPolicy::Error, 25, 35, nullptr},
      {OverflowPolicy::SparseFallback, 25, 35, nullptr},
      {OverflowPolicy::Error, 24, 35, "table FeatureSet([0, 1])"},
      {OverflowPolicy::Error, 25, 34, "bank"},
  };
  for (const Case& c : cases) {
    // Labels each failure with the case's two budgets.
    SCOPED_TRACE(::testing::Message() << c.max_table_cells << " / " << c.max_bank_cells);
    ExplainBudget budget;
    budget.overflow = c.policy;
    budget.max_table_cells = c.max_table_cells;
    budget.max_bank_cells = c.max_bank_cells;
    const auto r = accumulate(m, grids, budget);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.refused);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().render();
    ASSERT_EQ(r->raw.size(), 3u);
    for (const auto& [fs, t] : r->raw) EXPECT_FALSE(t.tensor.is_sparse()) << debug_form(fs);
  }
}

TEST(Accumulate, TreesOfOneSetAddUpCellByCell) {
  // 5 bins per feature, intercept 1.5.
  engine::Model m = empty_model({5, 5}, 1.5f);
  // The trailing 0.5 and 2.0 scale each tree's leaves, as the expected sums below multiply by
  // them.
  add_tree(m, {{0, 2, true}, {1, 1, false}}, {1, 2, 3, 4}, 0.5f);
  add_tree(m, {{1, 1, false}, {0, 2, false}}, {10, 20, 30, 40}, 2.0f);
  const MergedGrids grids = MergedGrids::from_model(m).value();
  const Accumulated acc = accumulate(m, grids, ExplainBudget{}).value();
  EXPECT_EQ(acc.intercept, 1.5);
  ASSERT_EQ(acc.raw.size(), 1u);
  // Cells: feature 0 {missing, 1-2, 3-4}, feature 1 {missing, 1, 2-4}. Leaf
  // bits by hand: tree 1 (level 0 = f0, missing low; level 1 = f1), tree 2
  // (level 0 = f1; level 1 = f0, missing high).
  const double t1[4] = {1, 2, 3, 4};
  const double t2[4] = {10, 20, 30, 40};
  // Tree 1 sends missing low on feature 0 and tree 2 sends it high, so only cell 0 (missing)
  // differs between the two arrays.
  const bool f0_low_t1[3] = {true, true, false};
  const bool f0_low_t2[3] = {false, true, false};
  // Both trees split feature 1 at bin 1 with missing high, so only cell 1 is low.
  const bool f1_low[3] = {false, true, false};
  std::vector<double> want;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      // Bit 0 of a leaf index is the level-0 split going low and bit 1 the level-1 split. For a =
      // 0, b = 1: l1 = 1|2 = 3 and l2 = 1|0 = 1, giving 4 x 0.5 + 20 x 2.0 = 42.
      const int l1 = (f0_low_t1[a] ? 1 : 0) | (f1_low[b] ? 2 : 0);
      const int l2 = (f1_low[b] ? 1 : 0) | (f0_low_t2[a] ? 2 : 0);
      want.push_back(t1[l1] * 0.5 + t2[l2] * 2.0);
    }
  // Row-major over (feature 0, feature 1), matching the a-outer, b-inner loop above.
  EXPECT_EQ(acc.raw.at(FeatureSet{{0, 1}}).tensor.dense_values().value(), want);
}

TEST(FoldCorrections, AddsCorrectionValuesInStorageOrder) {
  engine::Model m = empty_model({4, 4});
  add_tree(m, {{0, 1, false}}, {1, 2});
  const MergedGrids grids = MergedGrids::from_model(m).value();
  engine::CorrectionTable ct;
  ct.axes = {0, 1};
  ct.shape = {3, 2};
  // Maps each of the four model bins per axis to a correction cell. The merged extents are [3, 2],
  // as the later error text shows.
  ct.bin_to_cell = {{0, 1, 2, 2}, {0, 1, 1, 1}};
  ct.values = {1, 2, 3, 4, 5, 6};
  m.correction = engine::CorrectionBank{{ct}};
  // No tree covers {0, 1}, so after folding that table holds exactly the correction values, in
  // storage order.
  Accumulated acc = accumulate(m, grids, ExplainBudget{}).value();
  ASSERT_TRUE(fold_corrections(m, grids, acc.raw).has_value());
  EXPECT_EQ(acc.raw.at(FeatureSet{{0, 1}}).tensor.dense_values().value(), (std::vector<double>{1, 2, 3, 4, 5, 6}));

  // The shape still has six cells, but the extents no longer match the grids, so folding is
  // refused rather than read with the wrong strides.
  m.correction->tables[0].shape = {2, 3};
  Accumulated again = accumulate(m, grids, ExplainBudget{}).value();
  const auto bad = fold_corrections(m, grids, again.raw);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "correction shape [2, 3] != merged extents [3, 2] for FeatureSet([0, 1])");
}

}  // namespace
}  // namespace fq::explain
