/*
 * Checks how MergedGrids folds the split thresholds that all trees put on one raw feature into a
 * single cut list, and how that list maps model bins to merged cells and back. Models are built
 * with the fixture helpers and passed through MergedGrids::from_model. The results are compared
 * with hand-worked cell maps, representative bins, border grids and axis ids. Other tests check
 * that merged binning agrees with model binning, that bad provenance and splits are refused with
 * exact errors, and that tree_cell_bits recovers every leaf.
 */
#include "core/explain/merged.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "tests/core/explain/model_fixture.h"

namespace fq::explain {
namespace {

using testing::add_tree;
using testing::empty_model;

// Axis 0 has 12 bins and borders 0..9. Its bin_le 3 and bin_le 7 splits become cut indices 2 and 6
// (bin_le minus one), with borders 2.0 and 6.0. The second bin_le 3 split differs only in its
// missing direction, so it adds no cut: there are 2 cuts and 4 cells.
TEST(MergedGrids, RepeatedAndDistinctCutsOfOneFeature) {
  engine::Model m = empty_model({12, 6});
  add_tree(m, {{0, 3, false}}, {1, 2});
  add_tree(m, {{0, 7, true}}, {1, 2});
  add_tree(m, {{0, 3, true}}, {1, 2});
  const MergedGrids g = MergedGrids::from_model(m).value();
  ASSERT_EQ(g.size(), 2u);
  const MergedAxis& a = g.axes[0];
  EXPECT_EQ(a.cut_indices, (std::vector<std::uint64_t>{2, 6}));
  EXPECT_EQ(a.cut_borders, (std::vector<float>{2.0f, 6.0f}));
  EXPECT_EQ(a.n_cells(), 4u);
  // Cell 0 is the missing bin 0. Cells 1, 2 and 3 cover bins 1-3, 4-7 and 8-11, which are split
  // after bins 3 and 7.
  const std::uint32_t want_cell[12] = {0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
  for (std::uint8_t b = 0; b < 12; ++b) EXPECT_EQ(a.model_bin_to_cell(b).value(), want_cell[b]) << int(b);
  EXPECT_EQ(a.bin_to_cell_table(), std::vector<std::uint32_t>(std::begin(want_cell), std::end(want_cell)));
  // A representative is the lowest model bin of its cell, and mapping it back must give the same
  // cell.
  const std::uint8_t want_rep[4] = {0, 1, 4, 8};
  for (std::uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(a.rep_model_bin(c).value(), want_rep[c]);
    EXPECT_EQ(a.model_bin_to_cell(a.rep_model_bin(c).value()).value(), c);
  }
  // Only cells 0..3 and bins 0..11 exist, so cell 4 and bin 12 are refused.
  EXPECT_EQ(a.rep_model_bin(4).error().message(), "merged cell escaped border index");
  EXPECT_EQ(a.model_bin_to_cell(12).error().render(), "invalid input: model bin 12 outside grid n_bins 12 for axis 0");

  // The feature no tree splits: missing and everything else.
  EXPECT_EQ(g.axes[1].n_cells(), 2u);
  // The derived grids carry only the merged borders, so n_bins is the cut count plus two: 4 for
  // axis 0 and 2 for the unsplit axis 1.
  const auto grids = g.border_grids().value();
  EXPECT_TRUE(grids[1].borders.empty());
  EXPECT_EQ(grids[1].n_bins, 2);
  EXPECT_EQ(grids[0].borders, (std::vector<float>{2.0f, 6.0f}));
  EXPECT_EQ(grids[0].n_bins, 4);
  const AxisId id = g.axis_id(0).value();
  EXPECT_EQ(id.cells, 4u);
  EXPECT_EQ(id.raw, 0u);
  EXPECT_EQ(g.axis_id(2).error().message(), "merged grid missing raw feature 2");
}

TEST(MergedGrids, BinningWithMergedGridGivesTheMergedCell) {
  engine::Model m = empty_model({12});
  add_tree(m, {{0, 3, false}}, {1, 2});
  add_tree(m, {{0, 7, false}}, {1, 2});
  const MergedGrids g = MergedGrids::from_model(m).value();
  const auto merged = g.border_grids().value();
  // The values sit on and beside both merged borders 2.0 and 6.0 and beyond either end, so both
  // grids must place a value on a border the same way.
  for (float v : {-5.0f, 0.0f, 1.5f, 2.0f, 2.5f, 5.9f, 6.0f, 6.1f, 100.0f}) {
    const std::uint8_t model_bin = data::bin(v, m.grids[0]).value();
    EXPECT_EQ(data::bin(v, merged[0]).value(), g.axes[0].model_bin_to_cell(model_bin).value()) << v;
  }
}

TEST(MergedGrids, RefusesProvenanceItCannotMerge) {
  struct Case {
    std::vector<data::AxisProvenance> provenance;
    const char* rendered;
  };
  const Case cases[] = {
      {{{0, data::AxisKind::numeric()}, {0, data::AxisKind::numeric()}},
       "invalid config: raw feature 0 maps to >1 axis (unsupported in v1 explain)"},
      {{{0, data::AxisKind::numeric()}, {2, data::AxisKind::numeric()}},
       "invalid config: raw feature id 2 out of range 0..2 (v1 explain)"},
      {{{0, data::AxisKind::numeric()}, {1, data::AxisKind::missing()}},
       "invalid config: explain does not support a standalone Missing axis kind"},
  };
  for (const Case& c : cases) {
    engine::Model m = empty_model({4, 4});
    // Only the provenance is replaced, and the two 4-bin grids stay valid, so each error comes
    // from the provenance alone.
    m.provenance = c.provenance;
    const auto r = MergedGrids::from_model(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), c.rendered);
  }
}

TEST(MergedGrids, RefusesSplitsAndAxesOutsideTheGrids) {
  struct Case {
    std::vector<engine::Split> splits;
    std::function<void(engine::Model&)> spoil;
    CoreError::Kind kind;
    const char* message;
  };
  const auto keep = [](engine::Model&) {};
  // Two axes, the second one without a grid.
  const auto one_grid = [](engine::Model& m) { m.grids.pop_back(); };
  // A 4-bin grid holds borders 0 and 1, so bin_le must be 1 or 2. The grid-less cases show that
  // even an axis no split uses still needs a grid. Only the zero-bin grid counts as invalid input.
  const Case cases[] = {
      {{{0, 0, false}}, keep, CoreError::Kind::Internal, "split bin_le 0 has no interior border"},
      {{{0, 3, false}}, keep, CoreError::Kind::Internal, "split bin_le 3 escapes grid borders"},
      {{{5, 1, false}}, keep, CoreError::Kind::Internal, "split axis 5 absent from provenance"},
      {{{1, 1, false}}, one_grid, CoreError::Kind::Internal, "split axis 1 absent from grids"},
      {{{0, 1, false}}, one_grid, CoreError::Kind::Internal, "carrier axis 1 absent from grids"},
      {{}, [](engine::Model& m) { m.grids[1].n_bins = 0; }, CoreError::Kind::InvalidInput,
       "model grid 1 has n_bins=0"},
  };
  for (const Case& c : cases) {
    engine::Model m = empty_model({4, 4});
    if (!c.splits.empty()) add_tree(m, c.splits, {1, 2});
    c.spoil(m);
    const auto r = MergedGrids::from_model(m);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(TreeCellBits, LeafOfEveryCellTupleMatchesTheTreeOnItsBins) {
  engine::Model m = empty_model({9, 7, 6});
  // Splits on axes 1, 0 and 2 give an 8-leaf tree. The second tree adds a cut on axis 0, so that
  // axis has finer cells than the first tree's own cut.
  add_tree(m, {{1, 2, true}, {0, 5, false}, {2, 1, true}}, {0, 1, 2, 3, 4, 5, 6, 7});
  add_tree(m, {{0, 2, false}}, {0, 1});
  const MergedGrids g = MergedGrids::from_model(m).value();
  const FeatureSet fs{{0, 1, 2}};
  const CellBits bits = tree_cell_bits(m, m.trees[0].tree, fs, g).value();
  // Every model bin of every feature: the cell's bits must give the leaf the
  // tree gives on the bin itself.
  for (std::uint8_t b0 = 0; b0 < 9; ++b0)
    for (std::uint8_t b1 = 0; b1 < 7; ++b1)
      for (std::uint8_t b2 = 0; b2 < 6; ++b2) {
        const std::uint8_t row[3] = {b0, b1, b2};
        const unsigned want = m.trees[0].tree.leaf_index(row).value();
        // For each position in the feature set and each merged cell, bits holds the leaf-index
        // bits that this feature fixes; OR-ing one entry per position must give the leaf.
        const unsigned got = bits.bits[0][g.axes[0].model_bin_to_cell(b0).value()] |
                             bits.bits[1][g.axes[1].model_bin_to_cell(b1).value()] |
                             bits.bits[2][g.axes[2].model_bin_to_cell(b2).value()];
        ASSERT_EQ(got, want) << int(b0) << " " << int(b1) << " " << int(b2);
      }
}

}  // namespace
}  // namespace fq::explain
