#include "core/explain/purify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/explain/accumulate.h"
#include "core/explain/weights.h"
#include "tests/core/explain/model_fixture.h"

namespace fq::explain {
namespace {

using testing::add_tree;
using testing::empty_model;
using testing::reference_of;

std::vector<double> values_of(const TableBank& bank, const FeatureSet& fs) {
  for (const EffectTable& t : bank.tables)
    if (t.features == fs) return t.values.dense_values().value();
  ADD_FAILURE() << "no table " << debug_form(fs);
  return {};
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

TEST(Purify, OneFeatureTableLosesItsWeightedMeanToTheIntercept) {
  // Two trees cut feature 0 at the same border with opposite missing
  // directions, giving cells (missing, low, high) the values 1, 2, 4.
  engine::Model m = empty_model({4}, 0.5f);
  add_tree(m, {{0, 1, false}}, {1, 2});  // missing high: [1, 2, 1]
  add_tree(m, {{0, 1, true}}, {3, 0});   // missing low:  [0, 0, 3]
  const MergedGrids grids = MergedGrids::from_model(m).value();
  Accumulated acc = accumulate(m, grids, ExplainBudget{}).value();
  EXPECT_EQ(acc.raw.at(FeatureSet{{0}}).tensor.dense_values().value(), (std::vector<double>{1, 2, 4}));
  WeightCache w{{{0.2, 0.3, 0.5}}, RefMeasure::uniform()};
  const TableBank bank = purify(std::move(acc.raw), acc.intercept, w, grids, PurifyMode::SinglePass).value();
  expect_near_all(values_of(bank, FeatureSet{{0}}), {-1.8, -0.8, 1.2});
  EXPECT_NEAR(bank.f0, 0.5 + 2.8, 1e-12);
  // Variance: E[v^2] under w, the mean being 0 now.
  EXPECT_NEAR(bank.tables[0].variance, 0.2 * 1.8 * 1.8 + 0.3 * 0.8 * 0.8 + 0.5 * 1.2 * 1.2, 1e-12);
}

TEST(Purify, TwoFeatureWorkedExample) {
  const engine::Model m = empty_model({2, 2});  // no cuts: cells (missing, present)
  const MergedGrids grids = MergedGrids::from_model(m).value();
  RawMap raw;
  RawTable* t = ensure_dense_table(raw, FeatureSet{{0, 1}}, grids).value();
  ASSERT_TRUE(t->tensor.set(std::vector<std::uint32_t>{1, 1}, 4.0).has_value());
  WeightCache w{{{0.5, 0.5}, {0.25, 0.75}}, RefMeasure::uniform()};
  const TableBank bank = purify(std::move(raw), 0.0, w, grids, PurifyMode::SinglePass).value();
  EXPECT_NEAR(bank.f0, 1.5, 1e-12);
  ASSERT_EQ(bank.tables.size(), 3u);  // {0}, {0, 1}, {1} in feature-set order
  EXPECT_EQ(bank.tables[0].features, FeatureSet{{0}});
  EXPECT_EQ(bank.tables[1].features, (FeatureSet{{0, 1}}));
  EXPECT_EQ(bank.tables[2].features, FeatureSet{{1}});
  expect_near_all(values_of(bank, FeatureSet{{0, 1}}), {1.5, -0.5, -1.5, 0.5});
  expect_near_all(values_of(bank, FeatureSet{{0}}), {-1.5, 1.5});
  expect_near_all(values_of(bank, FeatureSet{{1}}), {-1.5, 0.5});
  // Every cell reproduces the raw table.
  for (std::uint32_t a = 0; a < 2; ++a)
    for (std::uint32_t b = 0; b < 2; ++b) {
      const std::uint32_t x[2] = {a, b};
      EXPECT_NEAR(bank.score(x).value(), (a == 1 && b == 1) ? 4.0 : 0.0, 1e-12);
    }
}

TEST(Purify, SparseTablesStayCentredAndSparse) {
  const engine::Model m = empty_model({5, 5});
  const MergedGrids grids = MergedGrids::from_model(m).value();
  RawMap raw;
  std::vector<std::uint64_t> ext{2, 2};
  raw.emplace(FeatureSet{{0, 1}}, RawTable{Tensor::try_sparse_zeros(ext).value(),
                                           {grids.axis_id(0).value(), grids.axis_id(1).value()}});
  ASSERT_TRUE(raw.begin()->second.tensor.set(std::vector<std::uint32_t>{1, 1}, 4.0).has_value());
  WeightCache w{{{0.5, 0.5}, {0.25, 0.75}}, RefMeasure::uniform()};
  const TableBank bank = purify(std::move(raw), 0.0, w, grids, PurifyMode::SinglePass).value();
  ASSERT_TRUE(bank.tables[1].values.is_sparse());
  expect_near_all(values_of(bank, FeatureSet{{0, 1}}), {1.5, -0.5, -1.5, 0.5});
  EXPECT_NEAR(bank.f0, 1.5, 1e-12);
}

TEST(BuildWeights, BlendsEmpiricalAndUniform) {
  engine::Model m = empty_model({5});
  add_tree(m, {{0, 2, false}}, {1, 2});  // cut 1: cells {0}, {1, 2}, {3, 4}
  const MergedGrids grids = MergedGrids::from_model(m).value();
  // Rows per cell: 1 missing, 1 low, 2 high.
  const data::BinnedMatrix x = reference_of(m, {{0, 2, 3, 4}});
  const WeightCache w = build_weights(x, grids, RefMeasure::product_marginals(2.0f)).value();
  const double k = 3.0;
  const double p[3] = {0.25, 0.25, 0.5};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(w.w[0][c], (2.0 * p[c] + 1.0 / k) / 3.0, 1e-15);
  const WeightCache u = build_weights(x, grids, RefMeasure::uniform()).value();
  for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(u.w[0][c], 1.0 / 3.0);
  const WeightCache none = build_weights(reference_of(m, {{}}), grids, RefMeasure::product_marginals(1.0f)).value();
  for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(none.w[0][c], 1.0 / 3.0);
}

TEST(BuildWeights, RefusesJointAndBadLaplace) {
  const engine::Model m = empty_model({3});
  const MergedGrids grids = MergedGrids::from_model(m).value();
  const data::BinnedMatrix x = reference_of(m, {{1, 2}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {0.0f, -1.0f, nan, inf}) {
    const auto r = build_weights(x, grids, RefMeasure::product_marginals(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), "invalid config: ProductMarginals laplace must be finite and > 0");
    RefMeasure uniform = RefMeasure::uniform();
    uniform.laplace = bad;
    EXPECT_TRUE(build_weights(x, grids, uniform).has_value());
  }
  EXPECT_TRUE(build_weights(x, grids, RefMeasure::product_marginals(std::numeric_limits<float>::denorm_min())));
  const auto joint = build_weights(x, grids, RefMeasure::joint());
  ASSERT_FALSE(joint.has_value());
  EXPECT_EQ(joint.error().message(),
            "Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/Uniform");
}

TEST(FillSupport, CountsReferenceRowsPerCell) {
  engine::Model m = empty_model({5, 4});
  add_tree(m, {{0, 2, false}, {1, 1, false}}, {1, 2, 3, 4});
  const MergedGrids grids = MergedGrids::from_model(m).value();
  Accumulated acc = accumulate(m, grids, ExplainBudget{}).value();
  const WeightCache w = build_weights(reference_of(m, {{0}, {0}}), grids, RefMeasure::uniform()).value();
  TableBank bank = purify(std::move(acc.raw), acc.intercept, w, grids, PurifyMode::SinglePass).value();
  // Feature 0 cells: bin 0 -> 0, bins 1-2 -> 1, bins 3-4 -> 2. Feature 1:
  // bin 0 -> 0, bin 1 -> 1, bins 2-3 -> 2.
  const data::BinnedMatrix x = reference_of(m, {{0, 1, 2, 4, 4}, {3, 1, 1, 0, 2}});
  ASSERT_TRUE(fill_support(bank, grids, x).has_value());
  ASSERT_EQ(bank.tables.size(), 3u);
  // {0}: cells 0, 1, 2 -> 1, 2, 2 rows.
  EXPECT_EQ(bank.tables[0].support.dense_values().value(), (std::vector<double>{1, 2, 2}));
  // {0, 1}: (0,2), (1,1), (1,1), (2,0), (2,2).
  std::vector<double> want(9, 0.0);
  want[0 * 3 + 2] = 1;
  want[1 * 3 + 1] = 2;
  want[2 * 3 + 0] = 1;
  want[2 * 3 + 2] = 1;
  EXPECT_EQ(bank.tables[1].support.dense_values().value(), want);
  EXPECT_EQ(bank.tables[2].support.dense_values().value(), (std::vector<double>{1, 2, 2}));
}

}  // namespace
}  // namespace fq::explain
