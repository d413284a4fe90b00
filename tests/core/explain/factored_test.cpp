#include "core/explain/factored.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/core/explain/model_fixture.h"

namespace fq::explain {
namespace {

using testing::add_tree;
using testing::empty_model;

TEST(CenterBox, WorkedPairStep) {
  // Only feature 0 has two sides with mass; the other two put all mass on
  // their low side, which leaves the octants with both of them high alone.
  std::array<double, 8> octants{10, 20, 0, 0, 0, 0, 0, 0};
  const SideMasses sides{{{0.3, 0.7}, {1.0, 0.0}, {1.0, 0.0}}};
  const Captured captured = center_box_capturing(octants, sides);
  EXPECT_DOUBLE_EQ(captured[0][0], 13.0);
  EXPECT_DOUBLE_EQ(octants[0], -3.0);
  EXPECT_DOUBLE_EQ(octants[1], 7.0);
  for (int k = 0; k < 3; ++k)
    for (int s = 0; s < 4; ++s)
      if (k != 0 || s != 0) {
        EXPECT_EQ(captured[k][s], 0.0) << k << " " << s;
      }
}

struct Fixture {
  engine::Model model;
  MergedGrids grids;
  WeightCache weights;
};

// Three features with 4, 5 and 3 merged cells and one depth-3 tree on them;
// the split on feature 1 sends missing values left.
Fixture one_box_fixture(int copies) {
  Fixture f;
  f.model = empty_model({6, 6, 5});
  for (int c = 0; c < copies; ++c)
    add_tree(f.model, {{1, 2, true}, {0, 1, false}, {2, 1, false}}, {1, -2, 3, 0.5f, -1, 4, 2, -3}, 0.5f);
  add_tree(f.model, {{0, 3, false}}, {0, 0});
  add_tree(f.model, {{1, 1, false}}, {0, 0});
  add_tree(f.model, {{1, 4, false}}, {0, 0});
  f.grids = MergedGrids::from_model(f.model).value();
  f.weights.measure = RefMeasure::uniform();
  f.weights.w = {{0.1, 0.2, 0.3, 0.4}, {0.05, 0.15, 0.2, 0.25, 0.35}, {0.5, 0.2, 0.3}};
  return f;
}

// The tree's scaled value on a cell triple, from its leaf index on the
// cells' representative bins.
double tree_value(const Fixture& f, std::size_t t, const std::uint32_t (&cells)[3]) {
  std::vector<std::uint8_t> row(3);
  for (int k = 0; k < 3; ++k) row[k] = f.grids.axes[k].rep_model_bin(cells[k]).value();
  const auto& st = f.model.trees[t];
  return static_cast<double>(st.tree.lookup(row).value()) * static_cast<double>(st.alpha);
}

TEST(FactoredShed, BoxPlusShedTablesReproduceTheTree) {
  Fixture f = one_box_fixture(1);
  RawMap raw;
  const FeatureSet fs{{0, 1, 2}};
  const FactoredTriple triple = factored_shed_into_raw(f.model, fs, f.grids, f.weights, raw).value();
  ASSERT_EQ(triple.boxes.size(), 1u);
  ASSERT_EQ(raw.size(), 3u);  // {0, 1}, {0, 2}, {1, 2}
  const TripleBox& box = triple.boxes[0];
  // Low masks by hand: feature 0 cells {m, 1, 2-3, 4-5}, split bin_le 1;
  // feature 1 cells {m, 1, 2, 3-4, 5}, bin_le 2 missing left; feature 2
  // cells {m, 1, 2-4}, bin_le 1.
  EXPECT_EQ(box.low[0], (std::vector<std::uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(box.low[1], (std::vector<std::uint8_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(box.low[2], (std::vector<std::uint8_t>{0, 1, 0}));

  for (std::uint32_t a = 0; a < 4; ++a)
    for (std::uint32_t b = 0; b < 5; ++b)
      for (std::uint32_t c = 0; c < 3; ++c) {
        const std::uint32_t cells[3] = {a, b, c};
        double got = triple.eval(cells).value();
        got += *raw.at(FeatureSet{{0, 1}}).tensor.at(std::vector<std::uint32_t>{a, b});
        got += *raw.at(FeatureSet{{0, 2}}).tensor.at(std::vector<std::uint32_t>{a, c});
        got += *raw.at(FeatureSet{{1, 2}}).tensor.at(std::vector<std::uint32_t>{b, c});
        EXPECT_NEAR(got, tree_value(f, 0, cells), 1e-12);
      }

  // The centred box has zero weighted mean along each feature.
  const double low[3] = {0.2, 0.05 + 0.15 + 0.2, 0.2};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 8; ++i) {
      if (i & (1 << k)) continue;
      EXPECT_NEAR(low[k] * box.octants[i + (1 << k)] + (1 - low[k]) * box.octants[i], 0.0, 1e-12);
    }

  const auto boxes = triple.export_boxes().value();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].thresholds, (std::array<float, 3>{0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(boxes[0].missing_left, (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ(boxes[0].octants, box.octants);
}

// E[v^2] of the sum of the triple's boxes by brute force over every cell.
double brute_second_moment(const Fixture& f, const FactoredTriple& t) {
  double s = 0.0;
  for (std::uint32_t a = 0; a < 4; ++a)
    for (std::uint32_t b = 0; b < 5; ++b)
      for (std::uint32_t c = 0; c < 3; ++c) {
        const std::uint32_t cells[3] = {a, b, c};
        const double v = t.eval(cells).value();
        s += f.weights.w[0][a] * f.weights.w[1][b] * f.weights.w[2][c] * v * v;
      }
  return s;
}

TEST(FactoredTriple, VarianceOfOneAndOfTwoIdenticalBoxes) {
  for (int copies : {1, 2}) {
    Fixture f = one_box_fixture(copies);
    RawMap raw;
    const FactoredTriple t = factored_shed_into_raw(f.model, FeatureSet{{0, 1, 2}}, f.grids, f.weights, raw).value();
    ASSERT_EQ(t.boxes.size(), static_cast<std::size_t>(copies));
    const double self = FactoredTriple::inner(f.weights, t.features, t.boxes[0], t.boxes[0]).value();
    EXPECT_NEAR(self * copies * copies, t.variance, 1e-12);
    EXPECT_NEAR(t.variance, brute_second_moment(f, t), 1e-12);
    EXPECT_GT(t.variance, 0.0);
  }
}

TEST(FactoredTriple, EvalRefusesCellsOutsideItsMasks) {
  Fixture f = one_box_fixture(1);
  RawMap raw;
  const FactoredTriple t = factored_shed_into_raw(f.model, FeatureSet{{0, 1, 2}}, f.grids, f.weights, raw).value();
  const std::uint32_t outside[3] = {0, 5, 0};
  const auto e = t.eval(outside);
  ASSERT_FALSE(e.has_value());
  const std::uint32_t cells = f.grids.axis_id(1).value().cells;
  ASSERT_LE(cells, 5u);
  EXPECT_EQ(e.error().render(),
            "invalid input: x_cells cell 5 of raw feature 1 is outside its " + std::to_string(cells) + " cells");
  const std::uint32_t short_cells[2] = {0, 0};
  const auto s = t.eval(short_cells);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().render(), "shape mismatch: x_cells missing raw 2 for factored eval");
  const auto pair = factored_shed_into_raw(f.model, FeatureSet{{0, 1}}, f.grids, f.weights, raw);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(), "factored_shed_into_raw requires an order-3 support");
}

}  // namespace
}  // namespace fq::explain
