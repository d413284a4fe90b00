/*
 * Checks Model::validate against a model built to pass, then against single faults and pairs of
 * faults, matching the exact rendered error text. Every case starts from a fresh valid_model() and
 * changes it through a lambda, so no case sees another's changes. In the pairs, both faults would
 * fail on their own, so the message that comes back shows which check runs first. The last test
 * checks that ObliviousTree::try_new rejects a tree that splits on two axes of one raw feature,
 * with the same budget message that validate gives.
 */
#include "core/engine/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <limits>
#include <utility>

namespace fq::engine {
namespace {

using data::AxisKind;
using data::AxisProvenance;
using data::BorderGrid;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// One text covers several causes: a depth field that differs from the split count, depth 4, and
// two axes of one raw feature in a tree. The cases can therefore only tell which check fires, not
// which of these causes it found.
constexpr char kBudget[] = "invariant violated: FeatureBudget (I1: depth-3, \u22643 distinct raw features)";

// Depth is taken from the split count, so the tree starts consistent, and a case must change the
// depth field by hand to break that.
ObliviousTree tree(std::vector<Split> splits, std::array<float, 8> leaves) {
  ObliviousTree t;
  t.depth = static_cast<std::uint8_t>(splits.size());
  t.splits = std::move(splits);
  t.leaves = leaves;
  return t;
}

// Four numeric axes on raw features 0..3; axis 3 is a constant column (one
// bin, no borders). Three trees of depths 2, 1, 3 and one correction table
// over axes [0, 2], on the merged cells of the trees' cuts: axis 0 is cut at
// bin_le 1 and 2 (cells 0..3, one per bin), axis 2 at bin_le 1 (cells 0..2).
Model valid_model() {
  // f0 must be finite. The schema version is left at its default, which the version cases show
  // must be 2.
  Model m;
  m.f0 = 0.25f;
  // Axes that have borders hold borders + 2 bins: 2 borders give 4 bins, 3 give 5, 1 gives 3. The
  // constant axis has 1 bin and no borders. The third field is missing_bin, which must be 0.
  m.grids = {BorderGrid{{0.5f, 1.5f}, 4, 0}, BorderGrid{{-1.0f, 0.0f, 1.0f}, 5, 0}, BorderGrid{{10.0f}, 3, 0},
             BorderGrid{{}, 1, 0}};
  for (std::uint32_t j = 0; j < 4; ++j) m.provenance.push_back(AxisProvenance{j, AxisKind::numeric()});
  m.schema.feature_names = {"f0", "f1", "f2", "f3"};
  m.schema.feature_kinds.assign(4, AxisKind::numeric());
  // The objective's link must equal m.link on the next line. No Tweedie power is set, so the (1,
  // 2) range check is skipped.
  m.schema.objective = {loss::Link::Identity, loss::LossId::SquaredError, std::nullopt};
  m.link = loss::Link::Identity;
  // Each entry is an alpha and a tree. No tree puts two axes of one raw feature together. Leaves
  // past 2^depth are 0, yet they are still checked for finiteness (leaf 5 of tree 1).
  m.trees = {
      {0.5f, tree({{0, 1, false}, {1, 2, true}}, {1, 2, 3, 4, 0, 0, 0, 0})},
      {1.0f, tree({{2, 1, true}}, {-1, 1, 0, 0, 0, 0, 0, 0})},
      {0.1f, tree({{0, 2, true}, {1, 3, false}, {2, 1, true}}, {1, 2, 3, 4, 5, 6, 7, 8})},
  };
  CorrectionTable c;
  c.axes = {0, 2};
  c.shape = {4, 3};
  c.bin_to_cell = {{0, 1, 2, 3}, {0, 1, 2}};
  // 12 values, the product of shape 4 × 3; validate requires exactly that length.
  c.values = {0.5, -0.5, 1.0, -1.0, 0.25, -0.25, 2.0, -2.0, 0.0, 0.125, -0.125, 3.0};
  m.correction = CorrectionBank{{c}};
  return m;
}

// Dereferences the optional correction bank, so it is used only on models that still hold one.
CorrectionTable& table0(Model& m) { return m.correction->tables[0]; }

// Axis 1 (raw feature 1) read through categorical encoding `id`, with the
// encoders `encoders` as (raw, id) pairs.
void categorical_axis_1(Model& m, data::TsEncodingId id,
                        std::initializer_list<std::pair<data::FeatureId, data::TsEncodingId>> encoders) {
  // Schema kind and provenance kind are set together because validate compares them. Setting only
  // one fails as in kind_categorical_vs_numeric.
  m.schema.feature_kinds[1] = AxisKind::categorical_ts(id);
  m.provenance[1].kind = AxisKind::categorical_ts(id);
  // An empty list leaves axis 1 with no encoder for (raw 1, id), which is the missing_encoder
  // case.
  for (const auto& [raw, encoding] : encoders) {
    cat::CatEncoder e;
    e.raw = raw;
    e.id = encoding;
    m.schema.cat_encoders.encoders.push_back(e);
  }
}

struct Case {
  const char* name;
  std::function<void(Model&)> mutate;
  std::string expected;
};

TEST(ModelValidate, ValidModelPasses) {
  EXPECT_TRUE(valid_model().validate().has_value());

  // The approximate mode does not relax any check that this model would otherwise fail.
  Model approximate = valid_model();
  approximate.mode = ExactnessMode::approximate("read from an approximate document");
  EXPECT_TRUE(approximate.validate().has_value());

  // Both are removed, so there is nothing to check after the grids.
  Model no_trees = valid_model();
  no_trees.trees.clear();
  no_trees.correction.reset();
  EXPECT_TRUE(no_trees.validate().has_value());

  // A feature on two axes cannot be explained at all, so its tables need
  // not follow merged cells.
  Model two_axes = valid_model();
  // Axis 3 now also reads raw feature 0, which puts raw feature 0 on two axes. The table on axis 0
  // then maps bins 0..3 to cells 0, 1, 0, 1, a pattern no set of cuts gives, and it still passes.
  two_axes.provenance[3].raw = 0;
  two_axes.trees.pop_back();
  table0(two_axes).shape = {2, 3};
  table0(two_axes).bin_to_cell[0] = {0, 1, 0, 1};
  // Six values, which is shape 2 × 3, so the length check still holds.
  table0(two_axes).values.resize(6);
  EXPECT_TRUE(two_axes.validate().has_value()) << two_axes.validate().error().render();

  // The largest float32 still adds as a finite float32.
  Model f32_max = valid_model();
  // Values are stored as double; float32's maximum is the largest that validate still accepts.
  table0(f32_max).values[3] = static_cast<double>(std::numeric_limits<float>::max());
  EXPECT_TRUE(f32_max.validate().has_value());

  // Its encoder among others of the same feature or the same encoding.
  Model categorical = valid_model();
  // Encoders (1, 0) share the raw feature and (0, 2) share the encoding; only (1, 2) is the pair
  // the axis needs.
  categorical_axis_1(categorical, 2, {{1, 0}, {0, 2}, {1, 2}});
  EXPECT_TRUE(categorical.validate().has_value());
}

TEST(ModelValidate, EachMutationFailsWithItsMessageInCheckOrder) {
  const std::vector<Case> cases = {
      // 1. schema version, before everything else.
      {"schema_version_1", [](Model& m) { m.schema_version = 1; },
       "serialization: model schema_version 1 != build schema_version 2"},
      {"version_before_f0",
       [](Model& m) {
         // The version mismatch is reported even though f0 is also NaN, so the version is checked
         // first.
         m.schema_version = 3;
         m.f0 = kNaN;
       },
       "serialization: model schema_version 3 != build schema_version 2"},
      // 2. f0.
      {"f0_inf", [](Model& m) { m.f0 = kInf; }, "invalid input: model f0 must be finite, got inf"},
      {"f0_before_lengths",
       [](Model& m) {
         // f0 is reported before the provenance length mismatch.
         m.f0 = kNaN;
         m.provenance.pop_back();
       },
       "invalid input: model f0 must be finite, got NaN"},
      // 3-5. lengths.
      {"provenance_len", [](Model& m) { m.provenance.pop_back(); },
       "shape mismatch: model grids len 4 != provenance len 3"},
      {"names_len", [](Model& m) { m.schema.feature_names.pop_back(); },
       "shape mismatch: schema feature_names len 3 != grid count 4"},
      {"names_before_kinds",
       [](Model& m) {
         // The names length is checked before the kinds length, even though both are wrong here.
         m.schema.feature_names.push_back("extra");
         m.schema.feature_kinds.pop_back();
       },
       "shape mismatch: schema feature_names len 5 != grid count 4"},
      {"kinds_len", [](Model& m) { m.schema.feature_kinds.push_back(AxisKind::numeric()); },
       "shape mismatch: schema feature_kinds len 5 != grid count 4"},
      // 6. link.
      {"schema_link", [](Model& m) { m.schema.objective.link = loss::Link::Log; },
       "invalid input: schema objective link does not match model link"},
      // The Tweedie power, when present, is one the loss accepts.
      {"tweedie_rho_nan", [](Model& m) { m.schema.objective.tweedie_rho = kNaN; },
       "invalid input: schema objective tweedie_rho must be finite and in (1, 2), got NaN"},
      {"tweedie_rho_inf", [](Model& m) { m.schema.objective.tweedie_rho = -kInf; },
       "invalid input: schema objective tweedie_rho must be finite and in (1, 2), got -inf"},
      {"tweedie_rho_2", [](Model& m) { m.schema.objective.tweedie_rho = 2.0f; },
       "invalid input: schema objective tweedie_rho must be finite and in (1, 2), got 2"},
      {"link_before_kinds",
       [](Model& m) {
         // The link mismatch comes before a kind that now disagrees with provenance.
         m.link = loss::Link::Logit;
         m.schema.feature_kinds[0] = AxisKind::missing();
       },
       "invalid input: schema objective link does not match model link"},
      // 7. kinds and encoders.
      {"kind_categorical_vs_numeric", [](Model& m) { m.schema.feature_kinds[1] = AxisKind::categorical_ts(2); },
       "shape mismatch: schema feature_kinds[1] CategoricalTS { encoding: TsEncodingId(2) } != provenance kind "
       "Numeric"},
      {"kind_encoding_differs",
       [](Model& m) {
         // Both sides are categorical, but their encodings 1 and 2 differ, and the message prints
         // each in full.
         m.schema.feature_kinds[1] = AxisKind::categorical_ts(1);
         m.provenance[1].kind = AxisKind::categorical_ts(2);
       },
       "shape mismatch: schema feature_kinds[1] CategoricalTS { encoding: TsEncodingId(1) } != provenance kind "
       "CategoricalTS { encoding: TsEncodingId(2) }"},
      {"kind_missing_vs_numeric", [](Model& m) { m.schema.feature_kinds[2] = AxisKind::missing(); },
       "shape mismatch: schema feature_kinds[2] Missing != provenance kind Numeric"},
      {"missing_encoder", [](Model& m) { categorical_axis_1(m, 2, {}); },
       "invalid input: categorical axis 1 references missing encoder FeatureId(1)/TsEncodingId(2)"},
      {"encoders_of_other_pairs", [](Model& m) { categorical_axis_1(m, 2, {{1, 0}, {0, 2}, {2, 1}}); },
       "invalid input: categorical axis 1 references missing encoder FeatureId(1)/TsEncodingId(2)"},
      {"kinds_before_grids",
       [](Model& m) {
         // The kind fault on axis 3 is reported before grid 0's missing_bin fault.
         m.schema.feature_kinds[3] = AxisKind::missing();
         m.grids[0].missing_bin = 1;
       },
       "shape mismatch: schema feature_kinds[3] Missing != provenance kind Numeric"},
      // 8. grids.
      {"missing_bin", [](Model& m) { m.grids[0].missing_bin = 1; }, "invalid input: grid 0 missing_bin must be 0, got 1"},
      {"n_bins_0", [](Model& m) { m.grids[1].n_bins = 0; }, "invalid input: grid 1 n_bins must be in 1..=255, got 0"},
      {"n_bins_256", [](Model& m) { m.grids[1].n_bins = 256; },
       "invalid input: grid 1 n_bins must be in 1..=255, got 256"},
      {"too_many_borders", [](Model& m) { m.grids[2].borders.assign(65534, 1.0f); },
       "invalid input: grid 2 has too many borders"},
      {"border_nan", [](Model& m) { m.grids[1].borders[2] = kNaN; }, "invalid input: grid 1 border 2 must be finite"},
      {"border_inf", [](Model& m) { m.grids[1].borders[0] = -kInf; }, "invalid input: grid 1 border 0 must be finite"},
      {"one_bin_with_a_border", [](Model& m) { m.grids[3].borders = {1.0f}; },
       "invalid input: grid 3 n_bins 1 inconsistent with 1 borders"},
      {"n_bins_too_large_for_borders", [](Model& m) { m.grids[0].n_bins = 5; },
       "invalid input: grid 0 n_bins 5 inconsistent with 2 borders"},
      {"borders_descending", [](Model& m) { m.grids[0].borders = {1.5f, 0.5f}; },
       "invalid input: grid 0 borders must be strictly ascending"},
      {"borders_equal", [](Model& m) { m.grids[1].borders = {0.0f, 0.0f, 1.0f}; },
       "invalid input: grid 1 borders must be strictly ascending"},
      {"grid_order",
       [](Model& m) {
         // Grids are checked in index order, so grid 0's descending borders are reported before
         // grid 1's missing_bin.
         m.grids[0].borders = {1.5f, 0.5f};
         m.grids[1].missing_bin = 2;
       },
       "invalid input: grid 0 borders must be strictly ascending"},
      {"grids_before_trees",
       [](Model& m) {
         // The grid fault comes before tree 0's NaN alpha.
         m.grids[2].n_bins = 0;
         m.trees[0].alpha = kNaN;
       },
       "invalid input: grid 2 n_bins must be in 1..=255, got 0"},
      // 9. trees.
      {"alpha_nan", [](Model& m) { m.trees[1].alpha = kNaN; }, "invalid input: tree 1 alpha must be finite, got NaN"},
      {"depth_field_differs", [](Model& m) { m.trees[0].tree.depth = 3; }, kBudget},
      {"depth_4",
       [](Model& m) {
         // The budget text is reported here, even though a split at bin_le 0 on borderless axis 3
         // would fail on its own (bin_le_on_a_constant_axis).
         m.trees[2].tree.splits.push_back({3, 0, false});
         m.trees[2].tree.depth = 4;
       },
       kBudget},
      {"split_axis_absent", [](Model& m) { m.trees[0].tree.splits[1].axis = 7; },
       "shape mismatch: tree 0 split axis 7 absent from provenance"},
      {"bin_le_outside", [](Model& m) { m.trees[0].tree.splits[0].bin_le = 4; },
       "invalid input: tree 0 split bin_le 4 outside grid 0 n_bins 4"},
      // A split must cut at a border: bin_le 0 and the last bin cut at none.
      {"bin_le_0", [](Model& m) { m.trees[1].tree.splits[0].bin_le = 0; },
       "invalid input: tree 1 split 0 bin_le 0 cuts no border of grid 2 (1 borders)"},
      {"bin_le_last_bin", [](Model& m) { m.trees[0].tree.splits[1].bin_le = 4; },
       "invalid input: tree 0 split 1 bin_le 4 cuts no border of grid 1 (3 borders)"},
      {"bin_le_on_a_constant_axis",
       [](Model& m) {
         // Axis 3 has no borders, so no bin_le can cut one. bin_le 0 is also below n_bins 1, so it
         // passes the range check and reaches the border check.
         m.trees[1].tree.splits[0].axis = 3;
         m.trees[1].tree.splits[0].bin_le = 0;
       },
       "invalid input: tree 1 split 0 bin_le 0 cuts no border of grid 3 (0 borders)"},
      // Two axes of one raw feature in one depth-2 tree.
      {"same_raw_two_axes", [](Model& m) { m.provenance[1].raw = 0; }, kBudget},
      {"unreachable_leaf_nan", [](Model& m) { m.trees[1].tree.leaves[5] = kNaN; },
       "invalid input: tree 1 leaf 5 must be finite, got NaN"},
      {"leaf_inf", [](Model& m) { m.trees[2].tree.leaves[7] = -kInf; },
       "invalid input: tree 2 leaf 7 must be finite, got -inf"},
      {"tree_order",
       [](Model& m) {
         // Trees are checked one at a time in order, so tree 0's leaf is reported before tree 1's
         // alpha.
         m.trees[0].tree.leaves[0] = kNaN;
         m.trees[1].alpha = kInf;
       },
       "invalid input: tree 0 leaf 0 must be finite, got NaN"},
      {"alpha_before_splits",
       [](Model& m) {
         // Within a tree, alpha is checked before the splits.
         m.trees[0].alpha = kInf;
         m.trees[0].tree.splits[0].axis = 9;
       },
       "invalid input: tree 0 alpha must be finite, got inf"},
      {"split_order",
       [](Model& m) {
         // Split 0 is checked before split 1.
         m.trees[0].tree.splits[0].bin_le = 200;
         m.trees[0].tree.splits[1].axis = 9;
       },
       "invalid input: tree 0 split bin_le 200 outside grid 0 n_bins 4"},
      {"budget_before_leaves",
       [](Model& m) {
         // Tree 0 splits on axes 0 and 1, both now raw feature 0. The budget check is reported
         // before its NaN leaf.
         m.provenance[1].raw = 0;
         m.trees[0].tree.leaves[3] = kNaN;
       },
       kBudget},
      {"trees_before_corrections",
       [](Model& m) {
         // Every tree is checked before any correction table.
         m.trees[2].tree.leaves[0] = kInf;
         table0(m).values[0] = kNaN;
       },
       "invalid input: tree 2 leaf 0 must be finite, got inf"},
      // 10. corrections.
      {"order_0",
       [](Model& m) {
         // All three lists are cleared, so their lengths still agree and the order check 0 ∉ 1..3
         // is what fails.
         table0(m).axes.clear();
         table0(m).shape.clear();
         table0(m).bin_to_cell.clear();
       },
       "invalid input: correction table 0 order 0 not in 1..=3"},
      {"order_4", [](Model& m) { table0(m).axes = {0, 1, 2, 3}; },
       "invalid input: correction table 0 order 4 not in 1..=3"},
      {"shape_len", [](Model& m) { table0(m).shape.pop_back(); },
       "shape mismatch: correction table 0: axes 2, shape 1, bin_to_cell 2"},
      {"bin_to_cell_len", [](Model& m) { table0(m).bin_to_cell.push_back({0}); },
       "shape mismatch: correction table 0: axes 2, shape 2, bin_to_cell 3"},
      {"axes_descending",
       [](Model& m) {
         // The bin_to_cell lengths of 3 and 5 match the bin counts of axes 2 and 1, so only the
         // order is wrong.
         table0(m).axes = {2, 1};
         table0(m).bin_to_cell = {{0, 0, 1}, {0, 0, 1, 1, 1}};
       },
       "invalid input: correction table 0 axes not strictly ascending"},
      {"axes_repeated", [](Model& m) { table0(m).axes = {0, 0}; },
       "invalid input: correction table 0 axes not strictly ascending"},
      {"lengths_before_axes",
       [](Model& m) {
         // Lengths of 2, 3 and 2 are reported before the descending axes.
         table0(m).axes = {2, 1};
         table0(m).shape.push_back(1);
       },
       "shape mismatch: correction table 0: axes 2, shape 3, bin_to_cell 2"},
      {"axis_absent", [](Model& m) { table0(m).axes[1] = 9; },
       "shape mismatch: correction table 0 axis 9 absent from grids"},
      {"bin_to_cell_short", [](Model& m) { table0(m).bin_to_cell[1].pop_back(); },
       "shape mismatch: correction table 0 axis 2 bin_to_cell len 2 != n_bins 3"},
      {"cell_outside_shape", [](Model& m) { table0(m).bin_to_cell[0][3] = 4; },
       "invalid input: correction table 0 axis 0 cell 4 >= shape 4"},
      {"axis_positions_in_order",
       [](Model& m) {
         // Axes are checked in position order, so axis 0's out-of-range cell is reported before
         // the absent axis 9.
         table0(m).bin_to_cell[0][1] = 5;
         table0(m).axes[1] = 9;
       },
       "invalid input: correction table 0 axis 0 cell 5 >= shape 4"},
      {"shape_product_overflow",
       [](Model& m) {
         // The product (2^32 − 1)^3 is about 2^96 and does not fit in 64 bits. The bin_to_cell
         // lengths of 4, 5 and 3 match the grids and all cells are 0, so only the product check
         // fails. It is reported as an internal bug.
         constexpr std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
         table0(m).axes = {0, 1, 2};
         table0(m).shape = {big, big, big};
         table0(m).bin_to_cell = {{0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0}};
       },
       "internal bug: correction table 0 shape product overflow"},
      {"values_len", [](Model& m) { table0(m).values.pop_back(); },
       "shape mismatch: correction table 0 values len 11 != cell count 12"},
      // The cells must be the merged cells of the trees' cuts, or no rating
      // table could hold the correction.
      {"shape_not_the_merged_cells",
       [](Model& m) {
         // Shape 2 keeps every cell in range, and six values match 2 × 3. Only the merged-cell
         // rule fails, because the trees cut axis 0 into 4 cells.
         table0(m).shape = {2, 3};
         table0(m).bin_to_cell[0] = {0, 0, 1, 1};
         table0(m).values.resize(6);
       },
       "shape mismatch: correction table 0 axis 0 shape 2 != 4 cells of the borders the trees cut at"},
      {"bin_off_its_merged_cell", [](Model& m) { table0(m).bin_to_cell[0] = {0, 1, 1, 3}; },
       "invalid input: correction table 0 axis 0 bin 2 maps to cell 1, not to its cell 2 of the borders the trees cut "
       "at"},
      {"shape_of_an_uncut_feature",
       [](Model& m) {
         // Axis 3's single bin goes to cell 0 of shape 1, and the 4 values match 4 × 1. The table
         // is still rejected, since 2 cells are expected there.
         table0(m).axes = {0, 3};
         table0(m).shape = {4, 1};
         table0(m).bin_to_cell[1] = {0};
         table0(m).values.resize(4);
       },
       "shape mismatch: correction table 0 axis 3 shape 1 != 2 cells of the borders the trees cut at"},
      {"value_nan", [](Model& m) { table0(m).values[1] = std::numeric_limits<double>::quiet_NaN(); },
       "invalid input: correction table 0 value 1 must be finite, got NaN"},
      // Whole numbers print in plain notation: 1e39 is a 1 and 39 zeros.
      {"value_beyond_f32", [](Model& m) { table0(m).values[2] = 1e39; },
       "invalid input: correction table 0 value 2 must be finite, got 1" + std::string(39, '0')},
      {"value_beyond_f32_negative", [](Model& m) { table0(m).values[3] = -1e300; },
       "invalid input: correction table 0 value 3 must be finite, got -1" + std::string(300, '0')},
      {"second_table",
       [](Model& m) {
         // Axis 1 has 5 bins, and its last bin maps to cell 1 against shape 1. The error names
         // table 1, so each table is checked separately after table 0 passes.
         CorrectionTable c;
         c.axes = {1};
         c.shape = {1};
         c.bin_to_cell = {{0, 0, 0, 0, 1}};
         c.values = {0.0};
         m.correction->tables.push_back(c);
       },
       "invalid input: correction table 1 axis 1 cell 1 >= shape 1"},
  };
  // Each case gets a fresh model, so every message comes only from that case's changes.
  for (const Case& c : cases) {
    Model m = valid_model();
    c.mutate(m);
    const Status s = m.validate();
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().render(), c.expected) << c.name;
  }
}

// The budget check also runs when a tree is built, from the splits and provenance alone.
TEST(ModelValidate, TreeOnTwoAxesOfOneRawFeatureIsRejectedAtConstruction) {
  // Two encodings of one categorical feature are two axes of raw feature 4.
  const std::vector<AxisProvenance> provenance = {{4, AxisKind::categorical_ts(0)}, {4, AxisKind::categorical_ts(1)},
                                                  {5, AxisKind::numeric()}};
  // Axes 0 and 1 both read raw feature 4, so the depth-2 tree fails with the budget text.
  const auto same = ObliviousTree::try_new({{0, 1, false}, {1, 1, false}}, {}, provenance);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().render(), kBudget);
  // Axes 0 and 2 read raw features 4 and 5, so the same shape of tree is accepted.
  EXPECT_TRUE(ObliviousTree::try_new({{0, 1, false}, {2, 1, false}}, {}, provenance).has_value());
}

}  // namespace
}  // namespace fq::engine
