/*
 * Tests `TableBank`'s point queries and its Sobol ranking. `score` adds the intercept f0 to each
 * table's value at the point's cells. As the worked numbers show, `shap` gives a one-feature
 * table's value to its feature and splits a pair's value evenly between its two features. `sobol`
 * divides each table's and each factored triple's variance by their total and orders the shares.
 * The `table` helper builds effect tables from row-major values, dense or sparse.
 */
#include "core/explain/bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace fq::explain {
namespace {

// A table over the given raw features with the given cell counts and
// row-major values.
EffectTable table(std::vector<std::uint32_t> raws, std::vector<std::uint32_t> cells, std::vector<double> values,
                  double variance = 0.0, bool sparse = false) {
  // A sparse tensor starts empty and stores only the cells that are set; `set_flat` indexes
  // row-major.
  auto t = (sparse ? Tensor::try_sparse_zeros(std::span<const std::uint32_t>(cells))
                   : Tensor::try_zeros(std::span<const std::uint32_t>(cells)))
               .value();
  for (std::uint64_t i = 0; i < values.size(); ++i) EXPECT_TRUE(t.set_flat(i, values[i]).has_value());
  // The second tensor, of the same shape, stays all zeros. Only the values, the feature set and
  // the variance vary between tables.
  EffectTable e{std::move(t), Tensor::try_zeros(std::span<const std::uint32_t>(cells)).value(), std::nullopt, {},
                FeatureSet{raws}, variance};
  // One axis per raw feature, in the order of `raws`, carrying its cell count.
  for (std::size_t p = 0; p < raws.size(); ++p) e.axes.push_back(AxisId{{}, raws[p], cells[p]});
  return e;
}

TableBank three_feature_bank() {
  TableBank bank;
  bank.f0 = 10.0;
  // Three grids give `shap` one slot per raw feature; the checks test shows a bank with a grid too
  // few failing its Shapley query.
  bank.grids.resize(3);
  bank.tables.push_back(table({0}, {3}, {1, 2, 3}, 0.5));
  bank.tables.push_back(table({0, 2}, {3, 2}, {0.5, -0.5, 1.5, -1.5, 2.5, -2.5}, 0.25));
  bank.tables.push_back(table({1}, {2}, {0, 0}, 0.0, /*sparse=*/true));
  // The sparse table stores only cell 1.
  bank.tables[2].values.set_flat(1, 7.0).value();
  return bank;
}

TEST(TableBank, ScoreAndShapOfAPoint) {
  const TableBank bank = three_feature_bank();
  const std::uint32_t x[3] = {2, 1, 1};
  // 10 + 3 + (-2.5) + 7
  EXPECT_EQ(bank.score(x).value(), 17.5);
  const std::vector<double> phi = bank.shap(x).value();
  // The pair's cell (2, 1) is flat index 5, -2.5, split as -1.25 to features 0 and 2. The shares
  // sum to 7.5 = 17.5 - 10.
  EXPECT_EQ(phi, (std::vector<double>{3 - 1.25, 7, -1.25}));
  // A sparse table answers 0 for a cell it never stored.
  const std::uint32_t y[4] = {0, 0, 0, 99};  // extra entries are ignored
  // Cell 0 of feature 1 was never stored, so the sparse table adds 0.
  EXPECT_EQ(bank.score(y).value(), 10 + 1 + 0.5 + 0);
}

TEST(TableBank, QueriesRefuseShortOrOutOfRangeCells) {
  const TableBank bank = three_feature_bank();
  const std::uint32_t short_x[2] = {0, 0};
  // The {0, 2} table needs raw feature 2, which a two-entry point lacks.
  const auto s = bank.score(short_x);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().render(), "shape mismatch: x_cells missing raw feature 2 for table eval");
  const std::uint32_t wide[3] = {3, 0, 0};
  const auto w = bank.score(wide);
  ASSERT_FALSE(w.has_value());
  // Cell ids come from the caller: one past the last cell is bad input.
  EXPECT_EQ(w.error().render(), "invalid input: x_cells cell 3 of raw feature 0 is outside its 3 cells");
  // `shap` checks cell ranges the same way `score` does.
  const auto p = bank.shap(wide);
  ASSERT_FALSE(p.has_value());
}

TEST(TableBank, EmptyBankScoresTheIntercept) {
  TableBank bank;
  bank.f0 = -2.5;
  // With no tables the score is the intercept alone, and there is nothing to rank.
  EXPECT_EQ(bank.score(std::vector<std::uint32_t>{}).value(), -2.5);
  EXPECT_TRUE(bank.sobol().empty());
}

TEST(TableBank, SobolSharesAndTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<std::uint32_t>, double>> variances;  // in bank order
    std::vector<std::pair<std::vector<std::uint32_t>, double>> want;
  };
  // In the first case the total is 8, so the shares are 4/8, 3/8 and 1/8. Ties fall back to
  // ascending feature-set order, with a prefix before its extensions. -0.0 ranks below +0.0.
  const Case cases[] = {
      {"largest first", {{{0}, 1.0}, {{0, 1}, 3.0}, {{1}, 4.0}}, {{{1}, 0.5}, {{0, 1}, 0.375}, {{0}, 0.125}}},
      {"ties by feature set, prefix first",
       {{{1}, 1.0}, {{0, 1}, 1.0}, {{0}, 1.0}, {{0, 1, 2}, 1.0}},
       {{{0}, 0.25}, {{0, 1}, 0.25}, {{0, 1, 2}, 0.25}, {{1}, 0.25}}},
      {"constant model keeps feature-set order", {{{0}, 0.0}, {{0, 1}, 0.0}, {{1}, 0.0}},
       {{{0}, 0.0}, {{0, 1}, 0.0}, {{1}, 0.0}}},
      {"signed zeros in total order", {{{0}, -0.0}, {{1}, 0.0}, {{2}, 1.0}}, {{{2}, 1.0}, {{1}, 0.0}, {{0}, -0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableBank bank;
    for (const auto& [raws, v] : c.variances) {
      // One cell per axis, holding the single value 0.0.
      std::vector<std::uint32_t> cells(raws.size(), 1);
      bank.tables.push_back(table(raws, cells, {0.0}, v));
    }
    const auto got = bank.sobol();
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first.ids, c.want[i].first) << i;
      EXPECT_EQ(got[i].second, c.want[i].second) << i;
      // `EXPECT_EQ` treats -0.0 and +0.0 as equal, so the sign is checked separately.
      EXPECT_EQ(std::signbit(got[i].second), std::signbit(c.want[i].second)) << i;
    }
  }
}

TEST(TableBank, SobolCountsFactoredTriplesAfterTables) {
  TableBank bank;
  bank.tables.push_back(table({0}, {1}, {0.0}, 1.0));
  FactoredTriple t;
  t.features = FeatureSet{{0, 1, 2}};
  t.variance = 3.0;
  // The triple's variance of 3 joins the table's 1 in the total of 4, giving shares 0.75 and 0.25.
  bank.factored.push_back(t);
  const auto got = bank.sobol();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, (FeatureSet{{0, 1, 2}}));
  EXPECT_EQ(got[0].second, 0.75);
  EXPECT_EQ(got[1].second, 0.25);
}

}  // namespace
}  // namespace fq::explain
