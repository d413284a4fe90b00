/*
 * Checks that estimate_explanation predicts what explain_with_budget then builds, without building
 * it. It should give the same dense cell count, the same table and factored-triple counts, the
 * byte total and the largest table size, or the same rendered error when a budget is too small.
 * Each case makes a model with the fixture helpers, estimates it, then explains it against a
 * random reference matrix and compares the two results field by field.
 */
#include "core/explain/estimate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/explain/explain.h"
#include "tests/core/explain/model_fixture.h"

namespace fq::explain {
namespace {

using testing::add_tree;
using testing::empty_model;
using testing::random_model;
using testing::random_reference;

// The dense cells of a finished bank, counted table by table.
std::uint64_t dense_cells(const TableBank& bank) {
  std::uint64_t total = 0;
  for (const EffectTable& t : bank.tables) {
    // Sparse tables are skipped, so only dense storage is counted; the estimate's bank_cells must
    // match exactly this.
    if (t.values.is_sparse()) continue;
    std::uint64_t cells = 1;
    // A table's cell count is the product of its extents; a 4 x 5 pair holds 20 cells.
    for (const std::uint32_t e : t.values.shape()) cells *= e;
    total += cells;
  }
  return total;
}

// The estimate counts exactly the cells the explanation then builds, and
// the tables, whatever mix of orders, corrections and factored triples.
TEST(EstimateExplanation, CountsTheCellsTheBankHolds) {
  struct Case {
    const char* name;
    engine::Model model;
    ExplainBudget budget;
  };
  std::vector<Case> cases;
  for (int depth = 1; depth <= 3; ++depth) {
    // Depths 1 to 3 give tables up to order 3, and the seed 50 + depth makes each model different.
    cases.push_back({"random", random_model({12, 9, 10, 7, 5}, 40, depth, 50 + depth), ExplainBudget{}});
  }
  engine::Model mixed = random_model({8, 6, 5, 9}, 10, 3, 7);
  const engine::Model pairs = random_model({8, 6, 5, 9}, 10, 2, 8);
  // Appending the depth-2 trees to the depth-3 ones puts pairs and triples in one model.
  mixed.trees.insert(mixed.trees.end(), pairs.trees.begin(), pairs.trees.end());
  cases.push_back({"orders mixed", mixed, ExplainBudget{}});
  // A triple over the per-table budget is factored; its pairs remain.
  engine::Model big = empty_model({255, 255, 255, 4});
  // Each k gives new thresholds on features 0, 1 and 2, so the triple's merged grid grows with the
  // number of trees.
  for (int k = 1; k <= 120; ++k) {
    add_tree(big, {{0, static_cast<std::uint8_t>(k), false}, {1, static_cast<std::uint8_t>(1 + k % 100), true},
                   {2, static_cast<std::uint8_t>(1 + k % 90), false}},
             {0.1f, -0.2f, 0.3f, 0.4f, -0.1f, 0.2f, 0.4f, -0.3f}, 0.1f);
  }
  // A lone main-effect tree on feature 3, so the bank also holds tables outside the triple.
  add_tree(big, {{3, 1, false}}, {1.0f, -1.0f});
  cases.push_back({"factored", big, ExplainBudget{}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::BinnedMatrix x = random_reference(c.model, 300, 11);
    // The row count is passed because the byte estimate has a per-row term.
    const auto e = estimate_explanation(c.model, c.budget, x.n_rows);
    ASSERT_TRUE(e.has_value()) << e.error().render();
    EXPECT_FALSE(e->refusal.has_value());
    const auto bank = explain_with_budget(c.model, x, RefMeasure::product_marginals(1.0f), c.budget);
    ASSERT_TRUE(bank.has_value()) << bank.error().render();
    EXPECT_EQ(e->bank_cells, dense_cells(*bank));
    EXPECT_EQ(e->tables, bank->tables.size());
    EXPECT_EQ(e->factored, bank->factored.size());
    // Bytes are the cells times kExplainBytesPerCell plus n_rows times the grid count; 300 rows
    // and 5 grids add 1500.
    EXPECT_EQ(e->bytes, e->bank_cells * kExplainBytesPerCell + x.n_rows * c.model.grids.size());
    std::uint64_t largest = 0;
    for (const EffectTable& t : bank->tables) {
      std::uint64_t cells = 1;
      // Unlike dense_cells, the largest table is taken over sparse tables too.
      for (const std::uint32_t s : t.values.shape()) cells *= s;
      largest = std::max(largest, cells);
    }
    EXPECT_EQ(e->largest_table, largest);
  }
}

// A budget the estimate says is too small refuses with exactly the error the
// explanation would give, without building anything.
TEST(EstimateExplanation, RefusesAsTheExplanationWould) {
  const engine::Model triples = random_model({30, 30, 30, 30}, 60, 3, 5);
  const engine::Model pairs = random_model({30, 30, 30, 30}, 60, 2, 6);
  struct Case {
    const char* name;
    const engine::Model& m;
    ExplainBudget budget;
  };
  ExplainBudget small_bank;
  small_bank.max_bank_cells = 50000;
  ExplainBudget small_tables;
  // With the Error policy, an oversize table is refused rather than factored or made sparse.
  small_tables.overflow = OverflowPolicy::Error;
  small_tables.max_table_cells = 5000;
  ExplainBudget small_pairs;
  small_pairs.max_table_cells = 100;  // a pair over the budget cannot be factored
  const Case cases[] = {{"bank", triples, small_bank}, {"table", triples, small_tables}, {"pair", pairs, small_pairs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row count is given here; the refusal must come from the budget alone.
    const auto e = estimate_explanation(c.m, c.budget);
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(e->refusal.has_value());
    const data::BinnedMatrix x = random_reference(c.m, 50, 2);
    const auto bank = explain_with_budget(c.m, x, RefMeasure::product_marginals(1.0f), c.budget);
    ASSERT_FALSE(bank.has_value());
    // The estimate's refusal and the explanation's error must render identically.
    EXPECT_EQ(e->refusal->render(), bank.error().render());
  }
}

}  // namespace
}  // namespace fq::explain
