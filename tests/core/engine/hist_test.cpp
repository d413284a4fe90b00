/*
 * Tests the level histogram builder, the per-axis kernels and sibling subtraction against
 * row-by-row sums written out in the test, under 1, 2 and 7 threads set by an `exactly_threads`
 * guard. `naive_axis` reproduces the chunking rule that fixes the order of additions, so built
 * histograms can be compared exactly and not merely within a tolerance. The sibling tests plan
 * which child of each parent to build, build only that child's rows, and check the other child
 * against a direct build after `subtract_sibling_into`. Malformed input is checked by exact error
 * messages: overflowing shapes, out-of-range bins, nodes or rows, and piece counts that disagree
 * with the leaf map.
 */
#include "core/engine/hist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/parallel.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using testing::all_rows;
using testing::random_grad_hess;
using testing::random_matrix;
using testing::status_of;

// Row-by-row sums of one axis, in the order the chunking rule fixes: one
// sequential pass for <= 32767 rows, else 8192-row pieces summed from zero
// and added in order. Written independently of the library kernels.
struct NaiveAxis {
  // One entry per (leaf, bin) cell of a single axis, at index bin + n_bins * leaf, holding the
  // sums of g, h and weight and the row count.
  std::vector<double> g, h, w;
  std::vector<std::uint64_t> c;
};

// Sums are taken in row-list order, so a listed row that repeats is counted each time it appears.
NaiveAxis naive_axis(const HistInput& in, std::uint32_t axis) {
  const std::size_t nb = in.matrix.grids[axis].n_bins;
  const std::size_t cells = nb * in.n_leaves;
  NaiveAxis total{std::vector<double>(cells), std::vector<double>(cells), std::vector<double>(cells),
                  std::vector<std::uint64_t>(cells)};
  // The step is never zero, even for an empty list. Example: 40000 rows give pieces starting at 0,
  // 8192, 16384, 24576 and 32768, the last holding 7232 rows, while 32767 rows give one piece.
  const std::size_t piece = in.rows.size() > 32767 ? 8192 : std::max<std::size_t>(in.rows.size(), 1);
  for (std::size_t begin = 0; begin < in.rows.size(); begin += piece) {
    // Each piece starts from zero and is added to the total only when complete, so its rounding
    // matches a kernel that sums each chunk on its own.
    NaiveAxis part{std::vector<double>(cells), std::vector<double>(cells), std::vector<double>(cells),
                   std::vector<std::uint64_t>(cells)};
    for (std::size_t i = begin; i < std::min(in.rows.size(), begin + piece); ++i) {
      const std::uint32_t r = in.rows[i];
      // Same layout as NaiveAxis: with 5 bins, leaf 2 and bin 3 land at 3 + 5 * 2 = 13.
      const std::size_t k = in.matrix.data[axis][r] + nb * in.leaf_map[r];
      part.g[k] += in.gh.g[r];
      part.h[k] += in.gh.h[r];
      part.w[k] += in.unit_weights ? 1.0 : in.weights[r];
      part.c[k] += 1;
    }
    // Pieces are folded in list order, a fixed order that does not depend on how many threads
    // built them.
    for (std::size_t k = 0; k < cells; ++k) {
      total.g[k] += part.g[k];
      total.h[k] += part.h[k];
      total.w[k] += part.w[k];
      total.c[k] += part.c[k];
    }
  }
  return total;
}

// The histogram's n_bins is shared by all axes, so an axis with fewer bins leaves padding cells at
// its end that must stay empty.
void expect_hist_matches_naive(const Hist& hist, const HistInput& in, std::span<const std::uint32_t> axes) {
  ASSERT_EQ(hist.n_leaves, in.n_leaves);
  ASSERT_EQ(hist.n_axes, axes.size());
  for (std::size_t pos = 0; pos < axes.size(); ++pos) {
    const NaiveAxis ref = naive_axis(in, axes[pos]);
    const std::size_t nb = in.matrix.grids[axes[pos]].n_bins;
    for (std::size_t l = 0; l < in.n_leaves; ++l) {
      for (std::size_t b = 0; b < hist.n_bins; ++b) {
        const std::size_t k = hist.cell(l, pos, b);
        if (b >= nb) {
          ASSERT_EQ(hist.count[k], 0u);
          ASSERT_EQ(hist.g[k], 0.0);
          continue;
        }
        // Converts from the histogram's (leaf, position, bin) cell to the naive per-axis index of
        // the same bin and leaf.
        const std::size_t n = b + nb * l;
        // ASSERT_EQ on doubles demands exact equality, which the shared chunking order makes
        // possible.
        ASSERT_EQ(hist.count[k], ref.c[n]) << "axis " << axes[pos] << " leaf " << l << " bin " << b;
        ASSERT_EQ(hist.g[k], ref.g[n]);
        ASSERT_EQ(hist.h[k], ref.h[n]);
        ASSERT_EQ(hist.wsum[k], ref.w[n]);
      }
    }
  }
}

// Parameters of one build case; n_leaves bounds the node ids drawn for the leaf map.
struct BuildCase {
  std::size_t n_rows;
  std::size_t n_leaves;
  bool unit_weights;
  std::size_t stride;  // every stride-th row is listed
  std::size_t n_axes;
};

class BuildHistogram : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildHistogram, EqualsRowByRowSumsForAnyThreadCount) {
  const BuildCase bc = GetParam();
  std::vector<std::uint16_t> bins;
  // Bin counts 3 + (j * 37) % 253 lie in 3..255; axis 0 gets 3 and axis 1 gets 40.
  for (std::size_t j = 0; j < bc.n_axes; ++j) bins.push_back(static_cast<std::uint16_t>(3 + (j * 37) % 253));
  const data::BinnedMatrix m = random_matrix(bc.n_rows, bins, 11);
  const loss::GradHess gh = random_grad_hess(bc.n_rows, 12);
  std::mt19937_64 gen(13);
  std::vector<float> weights(bc.n_rows);
  for (auto& w : weights) w = static_cast<float>(gen() % 1000) / 250.0f;
  std::vector<std::uint8_t> leaf_map(bc.n_rows);
  for (auto& l : leaf_map) l = static_cast<std::uint8_t>(gen() % bc.n_leaves);
  std::vector<std::uint32_t> rows;
  // With stride 3 and 90000 rows the list holds rows 0, 3, ..., 89997, which exercises the
  // gathered (non-contiguous) access.
  for (std::uint32_t r = 0; r < bc.n_rows; r += static_cast<std::uint32_t>(bc.stride)) rows.push_back(r);
  std::vector<std::uint32_t> axes = all_rows(bc.n_axes);
  std::reverse(axes.begin(), axes.end());  // positions, not axis ids, index the histogram

  const HistInput in{m, gh, rows, leaf_map, bc.n_leaves, weights, bc.unit_weights};
  // The histogram from the first thread count becomes the baseline for the later ones.
  std::optional<Hist> first;
  for (int threads : {1, 2, 7}) {
    const auto guard = fq::testing::exactly_threads(threads);
    auto hist = build_histogram(in, axes);
    ASSERT_TRUE(hist.has_value()) << hist.error().render();
    if (!first) {
      // Only the first result is checked against the naive sums and the assembled reference
      // kernel; later thread counts must equal it under ==.
      expect_hist_matches_naive(*hist, in, axes);
      // The reference kernel, assembled, gives the same bits.
      std::vector<AxisHist> per_axis;
      for (const std::uint32_t a : axes) per_axis.push_back(*accumulate_axis(in, a));
      EXPECT_TRUE(*assemble_histogram(per_axis, bc.n_leaves) == *hist);
      first = std::move(*hist);
    } else {
      EXPECT_TRUE(*first == *hist) << threads << " threads";
    }
  }
}

// Cases straddle 32767/32768 rows, where chunking starts, and vary leaves, weights, stride and
// axis count.
INSTANTIATE_TEST_SUITE_P(Shapes, BuildHistogram,
                         ::testing::Values(BuildCase{1000, 1, true, 1, 5}, BuildCase{32767, 2, true, 1, 3},
                                           BuildCase{32768, 4, false, 1, 3}, BuildCase{70001, 4, true, 1, 9},
                                           BuildCase{90000, 2, false, 3, 1}, BuildCase{50000, 3, true, 1, 2},
                                           BuildCase{100000, 1, false, 1, 4}));

// One bin, g = 2^53 in row 0 and 1 in rows 8192 and 8193: a single pass
// absorbs each 1 (2^53 + 1 rounds back to 2^53), the chunked sum adds the
// second chunk's 2 exactly.
TEST(AccumulateAxis, ChunksFrom32768Rows) {
  // One size just below the chunking threshold and one at it.
  for (const std::size_t n : {32767u, 32768u}) {
    data::BinnedMatrix m;
    // Every row carries code 1, so all rows fall in bin 1 of the single leaf, and the checks read
    // cell 1.
    testing::add_axis(m, std::vector<std::uint8_t>(n, 1), 3, 0);
    loss::GradHess gh;
    gh.resize(n);
    // 2^53 is exact in float; from there on the double spacing is 2, so adding 1 can round away.
    gh.g[0] = 0x1.0p53f;
    gh.g[8192] = 1.0f;
    gh.g[8193] = 1.0f;
    const std::vector<std::uint32_t> rows = all_rows(n);
    const std::vector<std::uint8_t> leaf_map(n, 0);
    const HistInput in{m, gh, rows, leaf_map, 1, {}, true};
    // 32767 rows, one pass: 2^53 + 1 rounds to 2^53 twice. 32768 rows: piece 0 sums to 2^53, piece
    // 1 (rows 8192..16383) sums to 2, and 2^53 + 2 is exact.
    const double expected = n == 32767 ? 0x1.0p53 : 0x1.0p53 + 2.0;
    for (int threads : {1, 2, 7}) {
      const auto guard = fq::testing::exactly_threads(threads);
      const AxisHist seq = *accumulate_axis(in, 0);
      EXPECT_EQ(seq.ghc[1].g, expected) << n;
      // The count is exact whatever the rounding of g.
      EXPECT_EQ(seq.ghc[1].c, n);
      const Hist hist = *build_histogram(in, std::vector<std::uint32_t>{0});
      EXPECT_EQ(hist.g[1], expected) << n;
      EXPECT_EQ(hist.count[1], n);
      // Unit weights add 1.0 per row, so wsum equals the row count.
      EXPECT_EQ(hist.wsum[1], static_cast<double>(n));
    }
    // The sequential kernel itself never chunks.
    EXPECT_EQ(accumulate_axis_sequential(in, 0)->ghc[1].g, 0x1.0p53);
  }
}

// With no rows every cell is zero, but the shape still follows n_leaves, the axis list and the
// widest grid (17 of 5 and 17).
TEST(BuildHistogram, EmptyRowsGiveZerosOfTheRequestedShape) {
  const data::BinnedMatrix m = random_matrix(10, {5, 17}, 1);
  const loss::GradHess gh = random_grad_hess(10, 2);
  const std::vector<std::uint8_t> leaf_map(10, 0);
  const HistInput in{m, gh, {}, leaf_map, 4, {}, true};
  const Hist hist = *build_histogram(in, std::vector<std::uint32_t>{0, 1});
  EXPECT_EQ(hist.n_leaves, 4u);
  EXPECT_EQ(hist.n_axes, 2u);
  EXPECT_EQ(hist.n_bins, 17u);
  EXPECT_TRUE(*Hist::try_zeros(4, 2, 17) == hist);
}

// Each case's cell count overflows size_t: kMax * 2; 2^32 * 2^31 = 2^63 pairs times 2 bins = 2^64;
// 2 * (kMax / 2 + 1); 2^32 * 2^32; and 3 * (kMax / 2).
TEST(HistShape, CellCountsBeyondTheMachineWordAreADefect) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t k2to31 = std::size_t{1} << 31, k2to32 = std::size_t{1} << 32;
  struct Case {
    const char* what;
    Status made;
  };
  const std::vector<Case> cases{
      {"leaves times axes", status_of(Hist::try_zeros(kMax, 2, 1))},
      {"2^63 leaf-axis pairs times 2 bins", status_of(Hist::try_zeros(k2to32, k2to31, 2))},
      {"bins alone", status_of(Hist::try_zeros(2, 1, kMax / 2 + 1))},
      {"axis: 2^64 cells", status_of(AxisHist::try_zeros(k2to32, k2to32))},
      {"axis: leaves times bins", status_of(AxisHist::try_zeros(3, kMax / 2))},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.made.has_value()) << c.what;
    EXPECT_EQ(c.made.error().kind(), CoreError::Kind::Internal) << c.what;
    EXPECT_EQ(c.made.error().message(), "histogram shape overflows usize") << c.what;
  }
  // The product counts, not the factors: a zero dimension gives no cells.
  EXPECT_TRUE(Hist::try_zeros(kMax, 0, kMax).has_value());
  EXPECT_TRUE(AxisHist::try_zeros(0, kMax).has_value());
}

// With unit weights wsum equals the count in every cell, and with every weight 2 it is twice the
// count, summed exactly.
TEST(BuildHistogram, WeightSumsAreCountsOrWeights) {
  const std::size_t n = 40000;
  const data::BinnedMatrix m = random_matrix(n, {5, 17}, 3);
  const loss::GradHess gh = random_grad_hess(n, 4);
  const std::vector<std::uint32_t> rows = all_rows(n);
  const std::vector<std::uint8_t> leaf_map(n, 0);
  const std::vector<float> twos(n, 2.0f);
  const std::vector<std::uint32_t> axes{0, 1};
  const Hist unit = *build_histogram(HistInput{m, gh, rows, leaf_map, 1, {}, true}, axes);
  const Hist weighted = *build_histogram(HistInput{m, gh, rows, leaf_map, 1, twos, false}, axes);
  ASSERT_EQ(unit.n_bins, 17u);
  for (std::size_t k = 0; k < unit.count.size(); ++k) {
    EXPECT_EQ(unit.wsum[k], static_cast<double>(unit.count[k]));
    EXPECT_EQ(weighted.wsum[k], 2.0 * unit.count[k]);
  }
  // Cells 5..16 of the 5-bin axis stay zero.
  for (std::size_t b = 5; b < 17; ++b) EXPECT_EQ(unit.count[unit.cell(0, 0, b)], 0u);
}

// Each fault is introduced alone and reverted before the next, so each call sees a single error.
TEST(BuildHistogram, BadIdsAreInternalErrors) {
  data::BinnedMatrix m = random_matrix(100, {5}, 5);
  const loss::GradHess gh = random_grad_hess(100, 6);
  const std::vector<std::uint32_t> rows = all_rows(100);
  std::vector<std::uint8_t> leaf_map(100, 0);
  // The axis has 5 bins, so valid codes are 0..4.
  m.data[0][40] = 5;  // outside the grid's 5 bins
  const HistInput in{m, gh, rows, leaf_map, 2, {}, true};
  const std::vector<std::uint32_t> axis0{0}, axis1{1};
  EXPECT_EQ(build_histogram(in, axis0).error().render(), "internal bug: leaf or bin id out of histogram range");
  EXPECT_EQ(accumulate_axis_sequential(in, 0).error().message(), "leaf or bin id out of histogram range");
  // Restores a valid code so that only the leaf fault below remains.
  m.data[0][40] = 1;
  // With n_leaves 2 the valid nodes are 0 and 1.
  leaf_map[7] = 2;  // node 2 of 2
  EXPECT_EQ(build_histogram(in, axis0).error().message(), "leaf or bin id out of histogram range");
  // The matrix has a single axis, so axis 1 has no grid.
  EXPECT_EQ(build_histogram(in, axis1).error().message(), "axis has no grid");
  // Row 100 lies past the 100-entry leaf map.
  const std::vector<std::uint32_t> far{0, 100};
  leaf_map[7] = 0;
  EXPECT_EQ(build_histogram(HistInput{m, gh, far, leaf_map, 2, {}, true}, axis0).error().message(),
            "row out of leaf map");
}

// At level 2 the children of parent p are nodes p and p + 2; each triple is {parent, built child,
// other child}, and the built child is the one with fewer listed rows.
TEST(SiblingPlan, SmallerChildIsBuiltAndTiesBuildTheChildWithoutTheNewBit) {
  // Level 2: parents 0 and 1; children (0, 2) and (1, 3).
  const std::vector<std::uint8_t> leaf_map{0, 2, 1, 3, 3, 0, 2, 9};
  const std::vector<std::uint32_t> rows{0, 1, 2, 3, 4, 5, 6};  // row 7 is not listed
  // Only listed rows are counted, so row 7's node 9 does not take part in this plan.
  const SiblingPlan plan = *plan_sibling_subtraction(rows, leaf_map, 2);
  // Node counts: 0 -> 2, 1 -> 1, 2 -> 2, 3 -> 2.
  ASSERT_EQ(plan.triples.size(), 2u);
  EXPECT_EQ(plan.triples[0], (SiblingTriple{0, 0, 2}));  // tie: build node 0
  EXPECT_EQ(plan.triples[1], (SiblingTriple{1, 1, 3}));
  // Rows of the built nodes 0 and 1, in row-list order.
  EXPECT_EQ(plan.smaller_rows, (std::vector<std::uint32_t>{0, 2, 5}));

  // Level 1: node 0 has rows 0 and 1, node 1 has row 2, so node 1 (with the new bit) is built.
  const std::vector<std::uint8_t> set_bit_smaller{0, 0, 1};
  const SiblingPlan p1 = *plan_sibling_subtraction(std::vector<std::uint32_t>{0, 1, 2}, set_bit_smaller, 1);
  EXPECT_EQ(p1.triples[0], (SiblingTriple{0, 1, 0}));
  EXPECT_EQ(p1.smaller_rows, (std::vector<std::uint32_t>{2}));

  // Row 7's node 9 lies above the 4 nodes of level 2; row 8 lies past the 8-entry leaf map.
  EXPECT_EQ(plan_sibling_subtraction(std::vector<std::uint32_t>{7}, leaf_map, 2).error().message(),
            "subtraction child_count leaf");
  EXPECT_EQ(plan_sibling_subtraction(std::vector<std::uint32_t>{8}, leaf_map, 2).error().message(),
            "subtraction leaf_of_row row");
  // Each child axis maps to its position in the parent list: axis 3 at 1, axis 5 at 0.
  EXPECT_EQ(map_axes_to_parent(std::vector<std::uint32_t>{3, 5}, std::vector<std::uint32_t>{5, 3}).value(),
            (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(map_axes_to_parent(std::vector<std::uint32_t>{4}, std::vector<std::uint32_t>{5, 3}).error().message(),
            "subtraction axis absent from parent admissible");
}

TEST(SubtractSibling, EqualsADirectBuildForAnyThreadCount) {
  const std::size_t n = 60000;
  const data::BinnedMatrix m = random_matrix(n, {9, 40, 255, 3}, 21);
  const loss::GradHess gh = random_grad_hess(n, 22);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (r % 5 != 2) rows.push_back(r);
  }
  // Level 1 splits on axis 2 (very uneven children), the parent level
  // offered axes 0..3 and level 1 offers 3 and 1.
  std::vector<std::uint8_t> root(n, 0), level1(n, 0);
  // Rows whose code on the 255-bin axis is at most 30 go to node 1, giving children of very
  // different sizes.
  for (std::uint32_t r = 0; r < n; ++r) level1[r] = m.data[2][r] <= 30 ? 1 : 0;
  const std::vector<std::uint32_t> parent_axes{0, 1, 2, 3}, axes{3, 1};
  std::optional<Hist> first;
  for (int threads : {1, 2, 7}) {
    const auto guard = fq::testing::exactly_threads(threads);
    const Hist parent = *build_histogram(HistInput{m, gh, rows, root, 1, {}, true}, parent_axes);
    const SiblingPlan plan = *plan_sibling_subtraction(rows, level1, 1);
    // Node 1 holds fewer listed rows here, so it is the one built.
    ASSERT_EQ(plan.triples[0], (SiblingTriple{0, 1, 0}));
    // Built from the smaller child's rows only, so node 0's cells stay empty until subtraction
    // fills them.
    Hist child = *build_histogram(HistInput{m, gh, plan.smaller_rows, level1, 2, {}, true}, axes);
    const std::vector<std::size_t> axis_map = *map_axes_to_parent(axes, parent_axes);
    ASSERT_TRUE(subtract_sibling_into(child, parent, plan.triples, axis_map).has_value());

    const Hist direct = *build_histogram(HistInput{m, gh, rows, level1, 2, {}, true}, axes);
    ASSERT_EQ(child.count, direct.count);
    for (std::size_t k = 0; k < direct.g.size(); ++k) {
      // Parent minus sibling adds in a different order than a direct build, so g, h and weight
      // agree only within a relative tolerance; counts are integers and match exactly.
      EXPECT_NEAR(child.g[k], direct.g[k], 1e-9 * (1.0 + std::fabs(direct.g[k])));
      EXPECT_NEAR(child.h[k], direct.h[k], 1e-9 * (1.0 + direct.h[k]));
      EXPECT_NEAR(child.wsum[k], direct.wsum[k], 1e-9);
    }
    // The built child is exactly the direct build; the other is parent - built.
    for (std::size_t a = 0; a < axes.size(); ++a) {
      for (std::size_t b = 0; b < child.n_bins; ++b) {
        EXPECT_EQ(child.g[child.cell(1, a, b)], direct.g[direct.cell(1, a, b)]);
        const std::size_t p = parent.cell(0, axis_map[a], b);
        // The subtracted child is exactly the parent's cell, found through axis_map, minus the
        // built cell.
        EXPECT_EQ(child.g[child.cell(0, a, b)], parent.g[p] - child.g[child.cell(1, a, b)]);
      }
    }
    if (!first) {
      first = std::move(child);
    } else {
      EXPECT_TRUE(*first == child) << threads << " threads";
    }
  }
}

// Preconditions: child n_leaves is twice the parent's, child n_axes equals the axis_map length,
// and child bins do not exceed parent bins.
TEST(SubtractSibling, ShapePreconditionsAndUnderflow) {
  Hist parent = *Hist::try_zeros(2, 2, 5);
  const std::vector<SiblingTriple> triples{{0, 0, 2}, {1, 1, 3}};
  const std::vector<std::size_t> map2{0, 1}, map1{0};
  Hist three = *Hist::try_zeros(3, 2, 5);
  EXPECT_EQ(subtract_sibling_into(three, parent, triples, map2).error().render(),
            "shape mismatch: subtract_sibling_into: child n_leaves 3 != 2\u00b7parent 2");
  Hist child = *Hist::try_zeros(4, 2, 5);
  EXPECT_EQ(subtract_sibling_into(child, parent, triples, map1).error().render(),
            "shape mismatch: subtract_sibling_into: child n_axes 2 != axis_map len 1");
  Hist wide = *Hist::try_zeros(4, 2, 6);
  EXPECT_EQ(subtract_sibling_into(wide, parent, triples, map2).error().render(),
            "shape mismatch: subtract_sibling_into: child n_bins 6 > parent n_bins 5");
  // An empty triple list passes the shape checks and changes nothing.
  EXPECT_TRUE(subtract_sibling_into(child, parent, {}, map2).has_value());
  // Built node 1 now counts a row its all-zero parent lacks, so parent minus built would go below
  // zero.
  child.count[child.cell(1, 1, 4)] = 1;
  EXPECT_EQ(subtract_sibling_into(child, parent, triples, map2).error().message(), "subtract_sibling count underflow");
  // Parent leaf 2 is outside the parent's 2 leaves.
  const std::vector<SiblingTriple> bad_parent{{2, 0, 2}};
  EXPECT_EQ(subtract_sibling_into(child, parent, bad_parent, map2).error().message(), "subtract_sibling parent offset");
}

// Parameters of one plan case; n_leaves is 1 << level.
struct PlanCase {
  unsigned level;
  std::size_t n_rows;
  std::size_t stride;        // every stride-th row is listed
  std::size_t quiet_begin;   // rows [quiet_begin, quiet_end) all sit in node 0
  std::size_t quiet_end;
};

// Long row lists: the smaller children's rows, in row-list order, and the
// triples, against counts taken row by row in the test.
TEST(SiblingPlan, LongRowListsForAnyThreadCount) {
  constexpr PlanCase cases[] = {
      {1, 200000, 1, 0, 0},
      {2, 300000, 1, 65536, 196608},  // whole pieces where no row is kept
      {2, 300000, 3, 0, 0},
      {3, 140000, 1, 131000, 140000},  // the last rows of the list are not kept
      {2, 65536, 1, 0, 0},
  };
  for (const PlanCase& pc : cases) {
    const std::size_t n_nodes = std::size_t{1} << pc.level;
    std::mt19937_64 gen(pc.n_rows + pc.level);
    std::vector<std::uint8_t> leaf_map(pc.n_rows);
    for (std::size_t r = 0; r < pc.n_rows; ++r) {
      // Skewed so that both children of a parent get to be the smaller one.
      const std::size_t l = gen() % (n_nodes + 2);
      leaf_map[r] = static_cast<std::uint8_t>(l >= n_nodes ? l - n_nodes : l);
      if (r >= pc.quiet_begin && r < pc.quiet_end) leaf_map[r] = 0;
    }
    std::vector<std::uint32_t> rows;
    for (std::size_t r = 0; r < pc.n_rows; r += pc.stride) rows.push_back(static_cast<std::uint32_t>(r));

    std::vector<std::uint64_t> counts(n_nodes);
    for (const std::uint32_t r : rows) ++counts[leaf_map[r]];
    std::vector<bool> smaller(n_nodes);
    std::vector<SiblingTriple> triples;
    for (std::size_t i = 0; i < n_nodes / 2; ++i) {
      // The child with the new bit is built only when it has strictly fewer rows; ties build node
      // i.
      const std::size_t s = counts[i + n_nodes / 2] < counts[i] ? i + n_nodes / 2 : i;
      smaller[s] = true;
      triples.push_back({i, s, s == i ? i + n_nodes / 2 : i});
    }
    std::vector<std::uint32_t> expected;
    for (const std::uint32_t r : rows) {
      if (smaller[leaf_map[r]]) expected.push_back(r);
    }
    // The node counts of every piece, as the grower hands them over.
    PieceCounts pieces((rows.size() + kSiblingPieceRows - 1) / kSiblingPieceRows);
    for (std::size_t i = 0; i < rows.size(); ++i) ++pieces[i / kSiblingPieceRows][leaf_map[rows[i]]];
    for (int threads : {1, 2, 7}) {
      const auto guard = fq::testing::exactly_threads(threads);
      const SiblingPlan plan = *plan_sibling_subtraction(rows, leaf_map, pc.level);
      EXPECT_EQ(plan.triples, triples) << pc.n_rows << " threads " << threads;
      EXPECT_TRUE(plan.smaller_rows == expected) << pc.n_rows << " threads " << threads;
      // Supplying the piece counts must give the same triples and rows as counting from the leaf
      // map.
      const SiblingPlan counted = *plan_sibling_subtraction(rows, leaf_map, pc.level, pieces);
      EXPECT_EQ(counted.triples, triples) << pc.n_rows << " threads " << threads;
      EXPECT_TRUE(counted.smaller_rows == expected) << pc.n_rows << " threads " << threads;
    }
  }
}

// Counts handed over must agree with the leaf map; any disagreement is
// caught before a row is written outside its piece.
TEST(SiblingPlan, CountsThatDisagreeWithTheLeafMapAreADefect) {
  const std::size_t n = 100000;
  std::vector<std::uint8_t> leaf_map(n);
  // Node 1 for every third row, node 0 otherwise.
  for (std::size_t r = 0; r < n; ++r) leaf_map[r] = static_cast<std::uint8_t>(r % 3 == 0 ? 1 : 0);
  const std::vector<std::uint32_t> rows = all_rows(n);
  PieceCounts pieces(2);
  for (std::size_t i = 0; i < n; ++i) ++pieces[i / kSiblingPieceRows][leaf_map[i]];
  const std::string disagree = "subtraction counts disagree with the leaf map";
  // Moves one row between nodes 0 and 1 in piece 0, so the piece total stays right but its split
  // disagrees with the leaf map.
  for (const int move : {+1, -1}) {
    PieceCounts wrong = pieces;
    wrong[0][1] = static_cast<std::uint32_t>(static_cast<int>(wrong[0][1]) + move);
    wrong[0][0] = static_cast<std::uint32_t>(static_cast<int>(wrong[0][0]) - move);
    EXPECT_EQ(plan_sibling_subtraction(rows, leaf_map, 1, wrong).error().message(), disagree) << move;
  }
  // A single piece is too few for the 100000-row list, which the full counts fill as two pieces.
  EXPECT_EQ(plan_sibling_subtraction(rows, leaf_map, 1, PieceCounts(1)).error().message(),
            "subtraction piece counts shape");
}

// The error of the first bad row in list order, whichever piece holds it.
TEST(SiblingPlan, FirstBadRowDecidesTheError) {
  // Two faults at list positions 150000 and 190000; the earlier one in list order must decide the
  // error.
  const std::size_t n = 200000;
  std::vector<std::uint8_t> leaf_map(n, 1);
  leaf_map[150000] = 9;  // above the 4 nodes of level 2
  std::vector<std::uint32_t> rows = all_rows(n);
  rows[190000] = static_cast<std::uint32_t>(n);  // outside the leaf map
  for (int threads : {1, 2, 7}) {
    const auto guard = fq::testing::exactly_threads(threads);
    EXPECT_EQ(plan_sibling_subtraction(rows, leaf_map, 2).error().message(), "subtraction child_count leaf");
    // A bad row at position 10 now comes first, so its error wins; it is restored before the next
    // thread count.
    rows[10] = static_cast<std::uint32_t>(n);
    EXPECT_EQ(plan_sibling_subtraction(rows, leaf_map, 2).error().message(), "subtraction leaf_of_row row");
    rows[10] = 10;
  }
}

}  // namespace
}  // namespace fq::engine
