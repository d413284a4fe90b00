/*
 * Tests explain_with_budget, which turns a tree model and a binned reference matrix into a
 * TableBank holding f0, effect tables and factored triples. The main property is that for every
 * reference row, f0 plus the tables at the row's merged cells gives the model's float64 score,
 * within a tolerance set by the tree count. This is checked across tree depths, overflow policies
 * and both reference measures. Further tests fold in correction tables, compare sparse and dense
 * tables, factor a large triple, and check the refusal messages for bad trees, approximate models
 * and mismatched data.
 */
#include "core/explain/explain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/engine/grow.h"
#include "core/explain/checks.h"
#include "tests/core/explain/model_fixture.h"

namespace fq::explain {
namespace {

using testing::add_tree;
using testing::empty_model;
using testing::random_model;
using testing::random_reference;
using testing::reference_of;

// A few boosting rounds of squared error grown by the tree learner on a
// synthetic target with main, pairwise and three-way parts.
engine::Model grown_model(int depth, std::uint64_t seed) {
  const std::vector<std::uint16_t> n_bins{12, 9, 10, 7};
  engine::Model m = empty_model(n_bins, 0.0f);
  // The random reference rows double as the training data for the grown trees.
  const data::BinnedMatrix x = random_reference(m, 400, seed);
  std::vector<float> y(x.n_rows);
  for (std::uint32_t r = 0; r < x.n_rows; ++r) {
    const float a = x.data[0][r], b = x.data[1][r], c = x.data[2][r], d = x.data[3][r];
    // The target has linear main terms, a pair step on a and b, and a three-way step on a, c and
    // d, so deeper trees find real interactions.
    y[r] = 0.3f * a - 0.2f * b + (a > 5 && b < 4 ? 2.0f : 0.0f) + (a < 3 && c > 4 && d > 2 ? 1.5f : 0.0f);
  }
  engine::GrowParams params;
  // Caps each tree's interaction order at depth, which bounds the order of every table checked
  // below.
  params.max_interaction_order = static_cast<std::uint8_t>(depth);
  params.eta = 0.5;
  std::vector<float> pred(x.n_rows, 0.0f);
  const std::vector<std::uint32_t> rows = [&] {
    std::vector<std::uint32_t> v(x.n_rows);
    for (std::uint32_t r = 0; r < x.n_rows; ++r) v[r] = r;
    return v;
  }();
  const std::vector<std::uint32_t> axes{0, 1, 2, 3};
  loss::GradHess gh;
  gh.resize(x.n_rows);
  for (int round = 0; round < 15; ++round) {
    for (std::uint32_t r = 0; r < x.n_rows; ++r) {
      // Squared-error gradient pred - y with unit hessian, recomputed from the running prediction
      // each round.
      gh.g[r] = pred[r] - y[r];
      gh.h[r] = 1.0f;
    }
    params.round = static_cast<std::uint32_t>(round);
    // The leaf map gives each row's leaf, so the prediction is updated without scoring the tree
    // again.
    auto grown = engine::grow_oblivious_tree_with_leaf_map(x, gh, {}, rows, axes, params).value();
    // Stops early when the learner returns no tree.
    if (!grown) break;
    for (std::uint32_t r = 0; r < x.n_rows; ++r) pred[r] += grown->tree.leaves[grown->leaf_map[r]];
    m.trees.push_back(engine::ScaledTree{1.0f, std::move(grown->tree)});
  }
  EXPECT_TRUE(m.validate().has_value());
  return m;
}

// For every reference row: f0 + the bank's tables at the row's merged cells
// against the model's own float64 score of the row.
void expect_reproduces(const engine::Model& m, const data::BinnedMatrix& x, const TableBank& bank) {
  const MergedGrids g = MergedGrids::from_model(m).value();
  // The allowed error depends on the number of trees in the model.
  const double tau = tolerance(m.trees.size());
  std::vector<std::uint8_t> row(x.data.size());
  std::vector<std::uint32_t> cells(g.size());
  for (std::uint32_t r = 0; r < x.n_rows; ++r) {
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = x.data[j][r];
    for (std::size_t raw = 0; raw < cells.size(); ++raw)
      cells[raw] = g.axes[raw].model_bin_to_cell(row[g.axes[raw].model_axis]).value();
    const double want = m.ensemble_f64(row).value();
    // The bank's score includes f0, so it is compared with the full ensemble score.
    ASSERT_NEAR(bank.score(cells).value(), want, tau) << "row " << r;
  }
}

TEST(ExplainProperty, TablesReproduceTheModelOnEveryRow) {
  struct Case {
    const char* name;
    OverflowPolicy policy;
    std::uint64_t max_table_cells;
    double density;
  };
  // Error with 2,000,000 cells keeps every table dense; 150 cells forces triples to be factored;
  // 40 cells at density 1.0 sends large tables to sparse storage.
  const Case policies[] = {
      {"dense", OverflowPolicy::Error, 2000000, 0.05},
      {"every triple factored", OverflowPolicy::Factored, 150, 0.05},
      {"large tables sparse", OverflowPolicy::SparseFallback, 40, 1.0},
  };
  for (int depth = 1; depth <= 3; ++depth) {
    for (const bool grown : {false, true}) {
      const engine::Model m = grown ? grown_model(depth, 100 + depth) : random_model({12, 9, 10, 7}, 25, depth, depth);
      const data::BinnedMatrix x = random_reference(m, 500, 7 + depth);
      for (const Case& p : policies) {
        SCOPED_TRACE(::testing::Message() << "depth " << depth << (grown ? " grown " : " random ") << p.name);
        ExplainBudget budget;
        budget.overflow = p.policy;
        budget.max_table_cells = p.max_table_cells;
        budget.density_threshold = p.density;
        for (const RefMeasure& measure : {RefMeasure::product_marginals(1.0f), RefMeasure::uniform()}) {
          const auto bank = explain_with_budget(m, x, measure, budget);
          ASSERT_TRUE(bank.has_value()) << bank.error().render();
          expect_reproduces(m, x, *bank);
          // At depth 3, the 150-cell limit must have factored at least one triple.
          if (depth == 3 && p.policy == OverflowPolicy::Factored) {
            EXPECT_FALSE(bank->factored.empty());
          }
          std::size_t order = 0;
          for (const EffectTable& t : bank->tables) order = std::max(order, t.features.order());
          // No table may be of higher order than the trees that built it.
          EXPECT_LE(order, static_cast<std::size_t>(depth));
        }
      }
    }
  }
}

TEST(Explain, CorrectionTablesAreFoldedIntoTheEffects) {
  engine::Model m = random_model({8, 6, 5}, 12, 2, 31);
  const MergedGrids g = MergedGrids::from_model(m).value();
  // A pairwise correction over features 0 and 2 and a main one over 1, on
  // the merged cells.
  for (const std::vector<std::uint32_t>& axes : {std::vector<std::uint32_t>{0, 2}, std::vector<std::uint32_t>{1}}) {
    engine::CorrectionTable ct;
    ct.axes = axes;
    std::size_t cells = 1;
    for (std::uint32_t a : axes) {
      // The shape and the bin-to-cell map come from the merged axes, so the correction lines up
      // with the cells the bank uses.
      ct.shape.push_back(static_cast<std::uint32_t>(g.axes[a].n_cells()));
      ct.bin_to_cell.push_back(g.axes[a].bin_to_cell_table());
      cells *= g.axes[a].n_cells();
    }
    // Values are 0.01 * ((7k) mod 11) - 0.05, spread from -0.05 to 0.05; k = 1 gives 0.02 and k =
    // 2 gives -0.02.
    for (std::size_t k = 0; k < cells; ++k) ct.values.push_back(0.01 * static_cast<double>((k * 7) % 11) - 0.05);
    if (!m.correction) m.correction = engine::CorrectionBank{};
    m.correction->tables.push_back(std::move(ct));
  }
  ASSERT_TRUE(m.validate().has_value());
  const data::BinnedMatrix x = random_reference(m, 400, 6);
  const auto bank = explain_with_budget(m, x, RefMeasure::product_marginals(1.0f), ExplainBudget{});
  ASSERT_TRUE(bank.has_value()) << bank.error().render();
  // The reproduction check passes only if the corrections were folded into the effect tables.
  expect_reproduces(m, x, *bank);
}

TEST(Explain, SparseTablesPurifyToTheDenseValues) {
  const engine::Model m = random_model({12, 9, 10, 7}, 30, 3, 21);
  const data::BinnedMatrix x = random_reference(m, 300, 5);
  ExplainBudget dense;
  dense.overflow = OverflowPolicy::Error;
  ExplainBudget sparse;
  sparse.overflow = OverflowPolicy::SparseFallback;
  sparse.max_table_cells = 40;
  // A density threshold of 1.0 with 40 cells makes the larger tables sparse.
  sparse.density_threshold = 1.0;
  const TableBank a = explain_with_budget(m, x, RefMeasure::product_marginals(0.5f), dense).value();
  const TableBank b = explain_with_budget(m, x, RefMeasure::product_marginals(0.5f), sparse).value();
  // Storage must not change the arithmetic, so values are compared exactly, not within a
  // tolerance.
  EXPECT_EQ(a.f0, b.f0);
  ASSERT_EQ(a.tables.size(), b.tables.size());
  std::size_t n_sparse = 0;
  for (std::size_t t = 0; t < a.tables.size(); ++t) {
    EXPECT_EQ(a.tables[t].features, b.tables[t].features);
    n_sparse += b.tables[t].values.is_sparse() ? 1 : 0;
    // Sparse tables are expanded to dense so the two banks can be compared cell by cell.
    const std::vector<double> va = a.tables[t].values.dense_values().value();
    const std::vector<double> vb = b.tables[t].values.dense_values().value();
    ASSERT_EQ(va.size(), vb.size());
    for (std::size_t i = 0; i < va.size(); ++i) EXPECT_EQ(va[i], vb[i]) << t << " " << i;
    EXPECT_EQ(a.tables[t].support.dense_values().value(), b.tables[t].support.dense_values().value());
    EXPECT_EQ(a.tables[t].variance, b.tables[t].variance);
  }
  // Guards against the sparse budget silently producing no sparse table.
  EXPECT_GT(n_sparse, 0u);
}

TEST(Explain, BigTripleIsFactoredUnderTheDefaultPolicy) {
  engine::Model m = empty_model({255, 255, 255});
  // 148, 198 and 98 cuts: 150 x 200 x 100 = 3,000,000 cells for the triple.
  for (int k = 1; k <= 198; ++k) {
    // le(n) cycles through thresholds 1..n as k runs, so the 198 trees give 148, 198 and 98
    // distinct cuts.
    const auto le = [&](int n) { return static_cast<std::uint8_t>(1 + (k - 1) % n); };
    add_tree(m, {{0, le(148), k % 2 == 0}, {1, le(198), false}, {2, le(98), k % 3 == 0}},
             {0.1f * (k % 5), -0.2f, 0.3f, 0.05f * (k % 7), -0.1f, 0.2f, 0.4f, -0.3f}, 0.1f);
  }
  const data::BinnedMatrix x = random_reference(m, 200, 3);
  ExplainBudget error;
  error.overflow = OverflowPolicy::Error;
  const auto refused = explain_with_budget(m, x, RefMeasure::product_marginals(1.0f), error);
  // Under Error, the 3,000,000-cell triple exceeds the default 2,000,000 budget and is refused.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().render(),
            "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 3000000 cells (budget 2000000)");
  const auto bank = explain_with_budget(m, x, RefMeasure::product_marginals(1.0f), ExplainBudget{});
  ASSERT_TRUE(bank.has_value()) << bank.error().render();
  ASSERT_EQ(bank->factored.size(), 1u);
  // One box is kept for each tree on the triple, 198 in all.
  EXPECT_EQ(bank->factored[0].boxes.size(), 198u);
  EXPECT_EQ(bank->tables.size(), 6u);  // three pairs and three mains
  expect_reproduces(m, x, *bank);
}

TEST(Explain, EdgeModels) {
  // No trees: no tables, the model's f0.
  const engine::Model none = empty_model({4, 4}, 0.75f);
  const auto b0 = explain_with_budget(none, random_reference(none, 10, 1), RefMeasure::uniform(), ExplainBudget{});
  ASSERT_TRUE(b0.has_value());
  EXPECT_TRUE(b0->tables.empty());
  // f0 comes from the value given to empty_model when there are no trees.
  EXPECT_EQ(b0->f0, 0.75);

  // A pairwise tree alone still gives both main effects; an additive pair
  // keeps its (zero) table.
  engine::Model pair = empty_model({5, 5});
  add_tree(pair, {{0, 2, false}, {1, 3, true}}, {1, 3, 2, 4});  // 1 + [f0 high] + 2 [f1 low]: additive
  const auto b1 = explain_with_budget(pair, random_reference(pair, 50, 2), RefMeasure::product_marginals(1.0f),
                                      ExplainBudget{});
  ASSERT_TRUE(b1.has_value()) << b1.error().render();
  // Two mains and one pair; index 1 holds the pair.
  ASSERT_EQ(b1->tables.size(), 3u);
  EXPECT_EQ(b1->tables[1].features, (FeatureSet{{0, 1}}));
  const std::vector<double> additive = b1->tables[1].values.dense_values().value();
  // The additive leaves leave nothing for the pair once the mains take their parts, so every pair
  // cell is near zero.
  for (double v : additive) EXPECT_NEAR(v, 0.0, 1e-12);
  EXPECT_NEAR(b1->tables[1].variance, 0.0, 1e-12);
}

TEST(Explain, TreesOutsideThreeDistinctFeaturesAreRefusedNotRead) {
  // Four distinct features, a repeated feature, and no splits at all are each refused.
  for (const std::vector<engine::Split>& splits :
       {std::vector<engine::Split>{{0, 1, false}, {1, 1, false}, {2, 1, false}, {3, 1, false}},
        std::vector<engine::Split>{{0, 1, false}, {0, 2, false}}, std::vector<engine::Split>{}}) {
    engine::Model m = empty_model({4, 4, 4, 4});
    add_tree(m, splits, {1, 2, 3, 4, 5, 6, 7, 8});
    const auto r = explain_with_budget(m, random_reference(m, 10, 1), RefMeasure::uniform(), ExplainBudget{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), "internal bug: tree levels are not one to three distinct raw features");
  }
}

TEST(Explain, RefusesApproximateModelsAndMismatchedData) {
  engine::Model m = empty_model({4, 5});
  add_tree(m, {{0, 1, false}}, {1, 2});
  // Two features and three rows of bins, all inside the grids of 4 and 5 bins.
  const data::BinnedMatrix good = reference_of(m, {{0, 1, 3}, {4, 2, 0}});
  ASSERT_TRUE(explain_with_budget(m, good, RefMeasure::uniform(), ExplainBudget{}).has_value());

  engine::Model approx = m;
  approx.mode = engine::ExactnessMode::approximate("model was soup-averaged");
  const auto a = explain_with_budget(approx, good, RefMeasure::uniform(), ExplainBudget{});
  ASSERT_FALSE(a.has_value());
  // The error keeps the Exactness kind and carries the reason given to the model.
  EXPECT_EQ(a.error().kind(), CoreError::Kind::Exactness);
  EXPECT_EQ(a.error().message(), "model was soup-averaged");

  struct Case {
    const char* rendered;
    std::function<void(engine::Model&, data::BinnedMatrix&)> spoil;
  };
  const Case cases[] = {
      {"shape mismatch: serve matrix has 1 columns, model has 2 features",
       [](engine::Model&, data::BinnedMatrix& x) { x.data.pop_back(); }},
      {"shape mismatch: serve matrix has 3 grids, model has 2 features",
       [](engine::Model&, data::BinnedMatrix& x) { x.grids.push_back(x.grids[0]); }},
      {"shape mismatch: serve matrix has 1 provenance entries, model has 2 features",
       [](engine::Model&, data::BinnedMatrix& x) { x.provenance.pop_back(); }},
      {"shape mismatch: serve matrix grids do not match model grids",
       [](engine::Model&, data::BinnedMatrix& x) { x.grids[1].borders[0] = 0.5f; }},
      {"shape mismatch: serve matrix provenance does not match model provenance",
       [](engine::Model&, data::BinnedMatrix& x) { std::swap(x.provenance[0], x.provenance[1]); }},
      {"shape mismatch: serve column 1 len 2 != n_rows 3", [](engine::Model&, data::BinnedMatrix& x) { x.data[1].pop_back(); }},
      {"invalid input: serve column 1 row 2 bin 5 outside model grid n_bins 5",
       [](engine::Model&, data::BinnedMatrix& x) { x.data[1][2] = 5; }},
      // The model's own grid count is checked too, not only the matrix's.
      {"shape mismatch: serve matrix grids do not match model grids",
       [](engine::Model& model, data::BinnedMatrix&) { model.grids.push_back(model.grids[0]); }},
      {"shape mismatch: serve matrix grids do not match model grids",
       [](engine::Model& model, data::BinnedMatrix& x) {
         // NaN never compares equal, so identical NaN borders still count as a grid mismatch.
         model.grids[1].borders[2] = std::numeric_limits<float>::quiet_NaN();
         x.grids[1].borders[2] = std::numeric_limits<float>::quiet_NaN();
       }},
      // An approximate model is refused before its data is looked at.
      {"exactness firewall: model was soup-averaged",
       [](engine::Model& model, data::BinnedMatrix& x) {
         // The expected message is the exactness error, even though a column is also missing, so
         // exactness is checked first.
         model.mode = engine::ExactnessMode::approximate("model was soup-averaged");
         x.data.pop_back();
       }},
  };
  for (const Case& c : cases) {
    // Each case spoils fresh copies, so the spoils do not add up across cases.
    engine::Model model = m;
    data::BinnedMatrix x = good;
    c.spoil(model, x);
    const auto r = explain_with_budget(model, x, RefMeasure::uniform(), ExplainBudget{});
    ASSERT_FALSE(r.has_value()) << c.rendered;
    EXPECT_EQ(r.error().render(), c.rendered);
  }
}

}  // namespace
}  // namespace fq::explain
