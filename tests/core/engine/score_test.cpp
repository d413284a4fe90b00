/*
 * Checks the batch, listed-row and single-row scorers against naive row-by-row references that fix
 * the order and precision of every addition. Results are compared as bit patterns, so signed zeros
 * and NaNs count. random_world builds a model with a matching binned matrix and offsets, and the
 * ScorePaths tests run bind_trees followed by add_trees and add_trees_f64 once per instruction set
 * in the sweep. The remaining tests pin validation messages and which check each entry point runs
 * first, plus small_model cases traced by hand for zero signs, links and leaf addresses.
 */
#include "core/engine/score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "core/engine/model.h"
#include "core/format.h"
#include "tests/core/isa_sweep.h"

namespace fq::engine {
namespace {

using data::AxisKind;
using data::AxisProvenance;
using data::BinnedMatrix;
using data::BorderGrid;

// ---------------------------------------------------------------------------
// Independent reference: the row-by-row evaluation in the documented order.

unsigned naive_leaf(const ObliviousTree& t, const BinnedMatrix& x, std::size_t r) {
  // Bin 0 is missing and follows missing_left. Any other bin goes low when it is at most bin_le,
  // and going low at level d adds 2^d.
  unsigned leaf = 0;
  for (std::size_t d = 0; d < t.splits.size(); ++d) {
    const Split& s = t.splits[d];
    const std::uint8_t b = x.data[s.axis][r];
    const bool low = b == 0 ? s.missing_left : b <= s.bin_le;
    if (low) leaf += 1u << d;
  }
  return leaf;
}

std::uint64_t naive_flat(const CorrectionTable& c, const BinnedMatrix& x, std::size_t r) {
  std::uint64_t flat = 0;
  // The index is mixed-radix with the first axis most significant: with shape {2, 2}, cells (1, 0)
  // give 1·2 + 0 = 2.
  for (std::size_t p = 0; p < c.axes.size(); ++p) flat = flat * c.shape[p] + c.bin_to_cell[p][x.data[c.axes[p]][r]];
  return flat;
}

// score_trees: s = (offset or 0) + f0, trees, then each table as float32.
float naive_score(const Model& m, const BinnedMatrix& x, std::size_t r, float start) {
  float s = start + m.f0;
  for (const ScaledTree& st : m.trees) {
    // Holding the product in its own float rounds it before the add, which rules out a fused
    // multiply-add; the scorer's bits must match this.
    const float product = st.alpha * st.tree.leaves[naive_leaf(st.tree, x, r)];
    s = s + product;
  }
  if (m.correction) {
    // Each table value is rounded to float32 and added on its own.
    for (const CorrectionTable& c : m.correction->tables) s = s + static_cast<float>(c.values[naive_flat(c, x, r)]);
  }
  return s;
}

// score_trees_rows: s = f0, trees, then the float64 table sum as one float32.
float naive_row_score(const Model& m, const BinnedMatrix& x, std::size_t r) {
  float s = m.f0;
  for (const ScaledTree& st : m.trees) {
    const float product = st.alpha * st.tree.leaves[naive_leaf(st.tree, x, r)];
    s = s + product;
  }
  if (m.correction && !m.correction->tables.empty()) {
    // Here the tables are summed in float64 and join the float32 score in a single rounding,
    // unlike naive_score.
    double delta = 0.0;
    for (const CorrectionTable& c : m.correction->tables) delta += c.values[naive_flat(c, x, r)];
    s = s + static_cast<float>(delta);
  }
  return s;
}

double naive_f64(const Model& m, const BinnedMatrix& x, std::size_t r) {
  // f0 and every product are widened before adding. The correction delta is summed separately and
  // added last.
  double acc = m.f0;
  for (const ScaledTree& st : m.trees) {
    acc += static_cast<double>(st.alpha) * static_cast<double>(st.tree.leaves[naive_leaf(st.tree, x, r)]);
  }
  double delta = 0.0;
  if (m.correction) {
    for (const CorrectionTable& c : m.correction->tables) delta += c.values[naive_flat(c, x, r)];
  }
  return acc + delta;
}

float naive_link(loss::Link link, float raw) {
  switch (link) {
    case loss::Link::Identity:
      return raw;
    case loss::Link::Log:
      // The raw score is clamped to [-30, 30] before exp.
      return std::exp(std::min(std::max(raw, -30.0f), 30.0f));
    case loss::Link::Logit: {
      // Each branch exponentiates only values at most 0, so exp never exceeds 1. Past ±30 the
      // argument stops at -30.
      if (raw >= 0.0f) return 1.0f / (1.0f + std::exp(std::max(-raw, -30.0f)));
      const float e = std::exp(std::max(raw, -30.0f));
      return e / (1.0f + e);
    }
  }
  return raw;
}

// Comparing bit patterns makes -0 differ from +0 and lets a NaN equal itself.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// ---------------------------------------------------------------------------
// Random models and matrices.

// Axes 0..n-1 on raw features 0..n/2 (two axes per raw feature, as two
// encodings of one feature would be), with grids of 1 to 255 bins.
struct World {
  Model model;
  BinnedMatrix x;
  std::vector<float> offset;
};

World random_world(std::uint32_t seed, std::size_t n_rows, std::size_t n_trees, std::size_t n_tables,
                   loss::Link link) {
  std::mt19937 gen(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  std::normal_distribution<float> normal;
  World w;
  Model& m = w.model;
  const std::size_t n_axes = 8;
  for (std::size_t j = 0; j < n_axes; ++j) {
    // Axis 7 has a single bin and axis 6 the full 255, the ends of the code range; the other axes
    // draw 3 to 40 bins.
    const int n_bins = j == 7 ? 1 : (j == 6 ? 255 : uniform(3, 40));
    BorderGrid g;
    g.n_bins = static_cast<std::uint16_t>(n_bins);
    // A grid of n_bins bins gets n_bins - 2 borders, as small_model's grids have, so axis 7 gets
    // none.
    for (int k = 0; k < n_bins - 2; ++k) g.borders.push_back(static_cast<float>(k) * 0.5f);
    m.grids.push_back(g);
    // Axes 2k and 2k + 1 share raw feature k.
    m.provenance.push_back({static_cast<std::uint32_t>(j / 2), AxisKind::numeric()});
    m.schema.feature_names.push_back(fmt::cat("f", j));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  m.link = link;
  m.schema.objective.link = link;
  m.f0 = normal(gen);
  for (std::size_t t = 0; t < n_trees; ++t) {
    const int depth = uniform(1, 3);
    std::vector<int> raws = {0, 1, 2, 3};
    // The shuffled raw features keep each tree's levels on distinct raw features.
    std::shuffle(raws.begin(), raws.end(), gen);
    ScaledTree st;
    st.alpha = normal(gen) * 0.3f;
    st.tree.depth = static_cast<std::uint8_t>(depth);
    for (int d = 0; d < depth; ++d) {
      // Axis 7 has one bin and no border to cut at.
      const std::uint32_t axis = std::min<std::uint32_t>(2 * raws[d] + uniform(0, 1), 6);
      const int n_bins = m.grids[axis].n_bins;
      // Thresholds run from 1 to n_bins - 2.
      st.tree.splits.push_back({axis, static_cast<std::uint8_t>(uniform(1, n_bins - 2)), uniform(0, 1) == 1});
    }
    for (int k = 0; k < (1 << depth); ++k) st.tree.leaves[k] = normal(gen);
    m.trees.push_back(st);
  }
  if (n_tables > 0) {
    m.correction.emplace();
    for (std::size_t i = 0; i < n_tables; ++i) {
      CorrectionTable c;
      const std::size_t order = static_cast<std::size_t>(uniform(1, 3));
      for (std::uint32_t a = 0; a < n_axes && c.axes.size() < order; ++a) {
        // Axes are taken in ascending order. Once the axes left equal the axes still needed, every
        // remaining one is taken, so each table reaches its drawn order.
        if (uniform(0, 2) == 0 || n_axes - a == order - c.axes.size()) c.axes.push_back(a);
      }
      std::uint64_t cells = 1;
      for (const std::uint32_t a : c.axes) {
        const std::uint32_t extent = static_cast<std::uint32_t>(uniform(1, 5));
        c.shape.push_back(extent);
        // Every bin, including 0, maps to a cell, so every code in range has a table entry.
        std::vector<std::uint32_t> map(m.grids[a].n_bins);
        for (auto& cell : map) cell = static_cast<std::uint32_t>(uniform(0, static_cast<int>(extent) - 1));
        c.bin_to_cell.push_back(map);
        // cells is the product of the extents, which is the length of values that naive_flat
        // indexes into.
        cells *= extent;
      }
      for (std::uint64_t k = 0; k < cells; ++k) c.values.push_back(static_cast<double>(normal(gen)) / 3.0);
      m.correction->tables.push_back(c);
    }
  }
  w.x.grids = m.grids;
  w.x.provenance = m.provenance;
  w.x.n_rows = static_cast<std::uint32_t>(n_rows);
  for (std::size_t j = 0; j < n_axes; ++j) {
    std::vector<std::uint8_t> column(n_rows);
    const int n_bins = m.grids[j].n_bins;
    // About one row in eight is missing (bin 0).
    for (auto& b : column) b = uniform(0, 7) == 0 ? 0 : static_cast<std::uint8_t>(uniform(0, n_bins - 1));
    w.x.data.push_back(std::move(column));
  }
  for (std::size_t r = 0; r < n_rows; ++r) w.offset.push_back(normal(gen));
  return w;
}

constexpr loss::Link kLinks[] = {loss::Link::Identity, loss::Link::Log, loss::Link::Logit};

// ---------------------------------------------------------------------------

TEST(Score, MatchesTheRowByRowOrderBitForBit) {
  // 2100 rows: two full blocks of the scorer and a ragged tail.
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const loss::Link link = kLinks[seed % 3];
    // There are seed % 3 tables, so seeds 3 and 6 run without any correction.
    const World w = random_world(seed, 2100 + seed, 40, seed % 3, link);
    ASSERT_TRUE(w.model.validate().has_value()) << w.model.validate().error().render();
    std::vector<float> with_offset(w.x.n_rows), without(w.x.n_rows);
    ASSERT_TRUE(w.model.score_trees(w.x, w.offset, with_offset).has_value());
    ASSERT_TRUE(w.model.score_trees(w.x, std::nullopt, without).has_value());
    // predict_binned scores without offset and applies the link, which is what the third assertion
    // rebuilds.
    auto predicted = w.model.predict_binned(w.x);
    ASSERT_TRUE(predicted.has_value());
    for (std::size_t r = 0; r < w.x.n_rows; ++r) {
      ASSERT_EQ(bits(with_offset[r]), bits(naive_score(w.model, w.x, r, w.offset[r]))) << "seed " << seed << " row " << r;
      const float raw = naive_score(w.model, w.x, r, 0.0f);
      ASSERT_EQ(bits(without[r]), bits(raw)) << "seed " << seed << " row " << r;
      ASSERT_EQ(bits((*predicted)[r]), bits(naive_link(link, raw))) << "seed " << seed << " row " << r;
    }
  }
}

class ScorePaths : public ::fq::testing::IsaSweep {};

// Tree sets that reach every branch of the paths: each depth alone, one to
// three trees of it (the AVX-512 path takes trees in pairs, so an odd count
// leaves one alone), and all trees together, pairing trees of different
// depths. Leaves of -0, +inf and -inf make signed zeros and NaN sums.
TEST_P(ScorePaths, EveryDepthTreeCountAndWindowMatchesTheRowByRowSum) {
  // 60 trees give each depth at least three for this seed, which the ASSERT_GE below checks.
  World w = random_world(77, 3000, 60, 0, loss::Link::Identity);
  w.model.trees[0].tree.leaves[0] = -0.0f;
  w.model.trees[1].tree.leaves[1] = std::numeric_limits<float>::infinity();
  w.model.trees[2].tree.leaves[0] = -std::numeric_limits<float>::infinity();
  // Every ninth offset is -0, so -0 starts meet the -0 leaf and ordinary leaves.
  for (std::size_t r = 0; r < w.offset.size(); r += 9) w.offset[r] = -0.0f;
  std::vector<std::vector<ScaledTree>> sets;
  for (std::uint8_t depth = 1; depth <= 3; ++depth) {
    std::vector<ScaledTree> of_depth;
    for (const ScaledTree& st : w.model.trees) {
      if (st.tree.depth == depth) of_depth.push_back(st);
    }
    ASSERT_GE(of_depth.size(), 3u) << "depth " << int{depth};
    // The sets hold the first one, two and three trees of each depth, followed by all 60 trees.
    for (std::size_t n = 1; n <= 3; ++n) sets.emplace_back(of_depth.begin(), of_depth.begin() + n);
  }
  sets.push_back(w.model.trees);
  // (first row, rows): tails shorter than every vector, starts off the
  // 32- and 64-row grids, several vector steps with and without a tail.
  constexpr std::pair<std::size_t, std::size_t> windows[] = {{0, 1},  {0, 31},  {1, 32},  {5, 63},   {3, 64},
                                                             {7, 65}, {0, 200}, {5, 2011}, {0, 3000}};
  for (std::size_t set = 0; set < sets.size(); ++set) {
    auto bound = bind_trees(sets[set], w.x);
    ASSERT_TRUE(bound.has_value());
    // The float64 walk: alpha x leaf formed in float64, as ensemble_f64 does.
    std::vector<std::array<double, 8>> scaled64;
    for (const ScaledTree& st : sets[set]) {
      std::array<double, 8> s{};
      for (std::size_t l = 0; l < 8; ++l) s[l] = static_cast<double>(st.alpha) * static_cast<double>(st.tree.leaves[l]);
      scaled64.push_back(s);
    }
    for (const auto& [begin, n] : windows) {
      // acc starts at the window's offsets, and acc[k] belongs to row begin + k.
      std::vector<float> acc(w.offset.begin() + static_cast<std::ptrdiff_t>(begin),
                             w.offset.begin() + static_cast<std::ptrdiff_t>(begin + n));
      std::vector<double> acc64(acc.begin(), acc.end());
      add_trees(*bound, begin, acc, GetParam());
      add_trees_f64(*bound, scaled64, begin, acc64, GetParam());
      for (std::size_t k = 0; k < n; ++k) {
        // The reference starts from the offset and adds each tree's float32 product in order. Its
        // float64 twin forms each product in double.
        float s = w.offset[begin + k];
        double s64 = w.offset[begin + k];
        for (const ScaledTree& st : sets[set]) {
          const float leaf = st.tree.leaves[naive_leaf(st.tree, w.x, begin + k)];
          const float product = st.alpha * leaf;
          s = s + product;
          s64 = s64 + static_cast<double>(st.alpha) * static_cast<double>(leaf);
        }
        ASSERT_EQ(bits(acc[k]), bits(s)) << "set " << set << " begin " << begin << " row " << k;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(acc64[k]), std::bit_cast<std::uint64_t>(s64))
            << "float64, set " << set << " begin " << begin << " row " << k;
      }
    }
  }
}

TEST_P(ScorePaths, EveryCodeMeetsEveryThresholdAsTheLeafRuleSays) {
  // One column holding every code 0..255 (plus a tail), and depth-1 trees
  // whose leaf 1 is 1: the score of a row is its level bit.
  BinnedMatrix x;
  x.n_rows = 300;
  x.data.emplace_back(300);
  // Rows 256 to 299 wrap to codes 0 to 43, a tail past one full pass of codes.
  for (std::size_t r = 0; r < 300; ++r) x.data[0][r] = static_cast<std::uint8_t>(r);
  // 0 and 255 are the ends of the byte range, and 127 and 128 straddle its middle. bin_le 0 lets
  // only a missing code go low, while 255 lets every nonzero code go low.
  for (const int bin_le : {0, 1, 127, 128, 254, 255}) {
    for (const bool missing_left : {false, true}) {
      ScaledTree st;
      st.tree.splits = {{0, static_cast<std::uint8_t>(bin_le), missing_left}};
      st.tree.depth = 1;
      st.tree.leaves[1] = 1.0f;
      auto bound = bind_trees(std::span<const ScaledTree>(&st, 1), x);
      ASSERT_TRUE(bound.has_value());
      std::vector<float> acc(300, 0.0f);
      add_trees(*bound, 0, acc, GetParam());
      for (std::size_t r = 0; r < 300; ++r) {
        const int b = x.data[0][r];
        const bool low = b == 0 ? missing_left : b <= bin_le;
        ASSERT_EQ(acc[r], low ? 1.0f : 0.0f) << "bin_le " << bin_le << " missing_left " << missing_left << " b " << b;
      }
    }
  }
}

FQ_INSTANTIATE_ISA_SWEEP(ScorePaths);

TEST(Score, ListedRowsOnlyWithTheFloat64CorrectionSum) {
  const World w = random_world(5, 500, 25, 3, loss::Link::Identity);
  ASSERT_TRUE(w.model.validate().has_value());
  // Row 7 repeats and the rows come out of order; unlisted rows must keep 7.5.
  const std::vector<std::uint32_t> rows = {7, 0, 7, 499, 123};
  std::vector<float> out(500, 7.5f);
  ASSERT_TRUE(w.model.score_trees_rows(w.x, rows, out).has_value());
  for (std::size_t r = 0; r < 500; ++r) {
    const bool listed = std::find(rows.begin(), rows.end(), r) != rows.end();
    EXPECT_EQ(bits(out[r]), bits(listed ? naive_row_score(w.model, w.x, r) : 7.5f)) << r;
  }
  // A bad row writes nothing.
  std::vector<float> untouched(500, 7.5f);
  // Row 3 is valid and listed first, yet nothing is written: every row is checked before any
  // write.
  const std::vector<std::uint32_t> escaped = {3, 500};
  EXPECT_EQ(w.model.score_trees_rows(w.x, escaped, untouched).error().render(),
            "internal bug: score_trees_rows row escaped out");
  EXPECT_EQ(untouched, std::vector<float>(500, 7.5f));
  std::vector<float> short_out(499);
  // out must span all n_rows, even though only the listed rows are written.
  EXPECT_EQ(w.model.score_trees_rows(w.x, rows, short_out).error().render(), "shape mismatch: out len 499 != n_rows 500");
}

TEST(Score, SingleRowFloat64Evaluation) {
  const World w = random_world(11, 200, 30, 2, loss::Link::Log);
  ASSERT_TRUE(w.model.validate().has_value());
  for (std::size_t r = 0; r < 200; ++r) {
    std::vector<std::uint8_t> row;
    // Gathers row r's code from each column into the single-row form the evaluators take.
    for (const auto& column : w.x.data) row.push_back(column[r]);
    double delta = 0.0;
    for (const CorrectionTable& c : w.model.correction->tables) delta += c.values[naive_flat(c, w.x, r)];
    const auto got_delta = w.model.correction_delta(row);
    ASSERT_TRUE(got_delta.has_value());
    // Exact equality holds because the delta sums the tables in order in float64.
    EXPECT_EQ(*got_delta, delta);
    const auto got = w.model.ensemble_f64(row);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, naive_f64(w.model, w.x, r));
  }
  Model plain = w.model;
  plain.correction.reset();
  // Without a correction the delta is 0.
  EXPECT_EQ(*plain.correction_delta(std::vector<std::uint8_t>(8, 1)), 0.0);
}

// A 3-axis model on raw features 0, 1, 2 with one table over axes [0, 2].
// No tree cuts those axes, so the table has their two merged cells each:
// missing, and every other value.
Model small_model() {
  Model m;
  // Axes 0, 1 and 2 have 4, 5 and 3 bins.
  m.grids = {BorderGrid{{0.5f, 1.5f}, 4, 0}, BorderGrid{{0.0f, 1.0f, 2.0f}, 5, 0}, BorderGrid{{10.0f}, 3, 0}};
  for (std::uint32_t j = 0; j < 3; ++j) {
    m.provenance.push_back({j, AxisKind::numeric()});
    m.schema.feature_names.push_back(fmt::cat("f", j));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  CorrectionTable c;
  c.axes = {0, 2};
  c.shape = {2, 2};
  // Bin 0 maps to cell 0 and every other bin to cell 1. Values are indexed by cell0·2 + cell2, so
  // axis 0 bin 2 with axis 2 bin 0 reads 3.
  c.bin_to_cell = {{0, 1, 1, 1}, {0, 1, 1}};
  c.values = {1, 2, 3, 4};
  m.correction = CorrectionBank{{c}};
  return m;
}

BinnedMatrix matrix_for(const Model& m, std::vector<std::vector<std::uint8_t>> columns) {
  BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  // n_rows comes from the first column; no columns means 0 rows.
  x.n_rows = static_cast<std::uint32_t>(columns.empty() ? 0 : columns[0].size());
  x.data = std::move(columns);
  return x;
}

TEST(Score, RowErrorsOfTheSingleRowEvaluators) {
  Model m = small_model();
  // This depth-1 tree on axis 1 is what makes ensemble_f64 need axis 1.
  m.trees.push_back({1.0f, ObliviousTree{{{1, 1, false}}, {}, 1}});
  ASSERT_TRUE(m.validate().has_value());
  const std::vector<std::uint8_t> short_row = {1, 1};
  EXPECT_EQ(m.correction_delta(short_row).error().render(), "shape mismatch: row has no axis 2 for correction lookup");
  const std::vector<std::uint8_t> bad_bin = {9, 1, 1};
  EXPECT_EQ(m.correction_delta(bad_bin).error().render(),
            "invalid input: correction: model bin 9 outside bin_to_cell for axis 0");
  const std::vector<std::uint8_t> one = {1};
  // The row lacks both axis 1 and the table's axis 2, and the tree error is the one reported, so
  // tree lookups come first.
  EXPECT_EQ(m.ensemble_f64(one).error().render(), "shape mismatch: row has no axis 1 for tree lookup");
}

TEST(Score, MatrixMustBeTheModelsLayout) {
  const Model m = small_model();
  const BinnedMatrix good = matrix_for(m, {{1, 2, 0, 3}, {4, 0, 1, 2}, {0, 1, 2, 2}});
  ASSERT_TRUE(m.validate_binned_matrix(good).has_value());
  struct Case {
    const char* name;
    std::function<void(BinnedMatrix&)> mutate;
    const char* expected;
  };
  // Checks run in a fixed order: column count, grids, provenance, then each column's length and
  // codes one column at a time. The cases that break two things show which check wins. Codes must
  // be below n_bins, so 5 is out for axis 1's 5 bins.
  const std::vector<Case> cases = {
      {"columns", [](BinnedMatrix& x) { x.data.pop_back(); }, "shape mismatch: matrix has 2 columns, model has 3 features"},
      {"columns_before_grids",
       [](BinnedMatrix& x) {
         x.data.push_back({0, 0, 0, 0});
         x.grids.clear();
       },
       "shape mismatch: matrix has 4 columns, model has 3 features"},
      // Same shapes, different borders.
      {"border_value", [](BinnedMatrix& x) { x.grids[1].borders[1] = 1.25f; },
       "shape mismatch: matrix grids do not match model grids"},
      {"grid_count", [](BinnedMatrix& x) { x.grids.pop_back(); }, "shape mismatch: matrix grids do not match model grids"},
      {"n_bins", [](BinnedMatrix& x) { x.grids[2].n_bins = 4; }, "shape mismatch: matrix grids do not match model grids"},
      {"grids_before_provenance",
       [](BinnedMatrix& x) {
         x.grids[0].missing_bin = 1;
         x.provenance[0].raw = 9;
       },
       "shape mismatch: matrix grids do not match model grids"},
      {"provenance_raw", [](BinnedMatrix& x) { x.provenance[2].raw = 0; },
       "shape mismatch: matrix provenance does not match model provenance"},
      {"provenance_kind", [](BinnedMatrix& x) { x.provenance[1].kind = AxisKind::missing(); },
       "shape mismatch: matrix provenance does not match model provenance"},
      {"column_len", [](BinnedMatrix& x) { x.data[1].pop_back(); }, "shape mismatch: column 1 len 3 != n_rows 4"},
      {"code", [](BinnedMatrix& x) { x.data[1][3] = 5; }, "invalid input: column 1 row 3 bin 5 outside grid n_bins 5"},
      // Column by column: column 0's bad code is found before column 2's length.
      {"column_order",
       [](BinnedMatrix& x) {
         x.data[0][2] = 200;
         x.data[0][3] = 4;
         x.data[2].push_back(0);
       },
       "invalid input: column 0 row 2 bin 200 outside grid n_bins 4"},
  };
  for (const Case& c : cases) {
    BinnedMatrix x = good;
    c.mutate(x);
    const Status s = m.validate_binned_matrix(x);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().render(), c.expected) << c.name;
    // The validating scorers refuse the matrix the same way.
    std::vector<float> out(x.n_rows, 0.0f);
    EXPECT_EQ(m.score_trees(x, std::nullopt, out).error().render(), c.expected) << c.name;
    EXPECT_EQ(m.predict_binned(x).error().render(), c.expected) << c.name;
  }
  BinnedMatrix nan_borders = good;
  Model nan_model = m;
  // Grids compare by float value, so a NaN border never matches, even against another NaN.
  nan_borders.grids[0].borders[0] = std::numeric_limits<float>::quiet_NaN();
  nan_model.grids[0].borders[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(nan_model.validate_binned_matrix(nan_borders).error().render(),
            "shape mismatch: matrix grids do not match model grids");
}

TEST(Score, OutputAndOffsetLengthsAreCheckedBeforeAnyRow) {
  const Model m = small_model();
  const BinnedMatrix x = matrix_for(m, {{1, 2, 0, 3}, {4, 0, 1, 2}, {0, 1, 2, 2}});
  std::vector<float> out(4, -3.0f), short_out(3, -3.0f);
  const std::vector<float> short_offset(2, 1.0f);
  // out has the right length and offset is short: the offset error is reported and out stays
  // untouched.
  EXPECT_EQ(m.score_trees(x, short_offset, out).error().render(), "shape mismatch: offset len 2 != n_rows 4");
  EXPECT_EQ(out, std::vector<float>(4, -3.0f));
  // With both short, the out length is reported, so it is checked before the offset.
  EXPECT_EQ(m.score_trees(x, short_offset, short_out).error().render(), "shape mismatch: out len 3 != n_rows 4");
}

TEST(Score, PrevalidatedCorrectionErrorsNameTheFirstFailingRow) {
  Model m = small_model();
  // Row 1 has a bad bin on axis 2, row 2 on axis 0: row 1 is reported.
  BinnedMatrix x = matrix_for(m, {{1, 2, 7, 3}, {4, 0, 1, 2}, {0, 3, 2, 2}});
  std::vector<float> out(4);
  // score_trees_prevalidated skips the layout checks that score_trees runs, so the bad codes
  // surface only in the table lookup.
  EXPECT_EQ(m.score_trees_prevalidated(x, std::nullopt, out).error().render(),
            "invalid input: correction: model bin 3 outside bin_to_cell axis 2");
  // With axis 2's column gone, the lookup fails on shape before reaching any row.
  x.data.pop_back();
  EXPECT_EQ(m.score_trees_prevalidated(x, std::nullopt, out).error().render(),
            "shape mismatch: matrix has no axis 2 for correction");
  // Trees are bound before the tables.
  m.trees.push_back({1.0f, ObliviousTree{{{2, 0, false}}, {}, 1}});
  EXPECT_EQ(m.score_trees_prevalidated(x, std::nullopt, out).error().render(),
            "internal bug: tree scorer: split axis out of range");
}

TEST(Score, ModelWithoutTreesScoresOffsetPlusF0) {
  Model m = small_model();
  m.correction.reset();
  m.f0 = 0.75f;
  const BinnedMatrix x = matrix_for(m, {{1, 2, 0}, {4, 0, 1}, {0, 1, 2}});
  const std::vector<float> offset = {1.0f, -0.75f, 0.1f};
  std::vector<float> out(3);
  ASSERT_TRUE(m.score_trees(x, offset, out).has_value());
  // out is offset + f0; the third value is 0.1f + 0.75f rounded in float32.
  EXPECT_EQ(out, (std::vector<float>{1.75f, 0.0f, 0.1f + 0.75f}));

  struct LinkCase {
    loss::Link link;
    float f0;
    float expected;  // computed by hand in float32
  };
  const float e30 = 10686474223616.0f;  // float32 of e^30
  const LinkCase cases[] = {
      {loss::Link::Log, 0.0f, 1.0f},
      {loss::Link::Log, 100.0f, e30},
      {loss::Link::Logit, 100.0f, 1.0f},  // 1 / (1 + e^-30) rounds to 1
      {loss::Link::Logit, 0.0f, 0.5f},
      {loss::Link::Identity, -2.5f, -2.5f},
  };
  for (const LinkCase& c : cases) {
    m.link = c.link;
    m.schema.objective.link = c.link;
    m.f0 = c.f0;
    ASSERT_TRUE(m.validate().has_value());
    // predict_binned scores without offset, so each row gets the link of f0, and the log link
    // clamps 100 to 30.
    auto p = m.predict_binned(x);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, std::vector<float>(3, c.expected)) << static_cast<int>(c.link) << " f0 " << c.f0;
  }
}

// The batch scorer starts from (offset or 0) + f0, the listed-rows scorer
// from f0 alone: with f0 = -0 and nothing else added, 0 + -0 is +0 while -0
// stays -0.
TEST(Score, SignOfAZeroStartFollowsEachScorersFirstSum) {
  Model m = small_model();
  m.correction.reset();
  m.f0 = -0.0f;
  ASSERT_TRUE(m.validate().has_value());
  const BinnedMatrix x = matrix_for(m, {{1, 2}, {4, 0}, {0, 1}});
  struct Case {
    const char* name;
    std::optional<std::vector<float>> offset;
    bool negative;
  };
  const Case cases[] = {
      {"no offset", std::nullopt, false},
      {"offset +0", std::vector<float>{0.0f, 0.0f}, false},
      {"offset -0", std::vector<float>{-0.0f, -0.0f}, true},
  };
  for (const Case& c : cases) {
    std::vector<float> out(2, 1.0f);
    // A null offset makes the batch scorer start from +0.
    const auto offset = c.offset ? std::optional<std::span<const float>>(*c.offset) : std::nullopt;
    ASSERT_TRUE(m.score_trees(x, offset, out).has_value()) << c.name;
    for (const float v : out) {
      EXPECT_EQ(v, 0.0f) << c.name;
      EXPECT_EQ(std::signbit(v), c.negative) << c.name;
    }
  }
  std::vector<float> out(2, 1.0f);
  const std::vector<std::uint32_t> rows = {1};
  // Only row 1 is listed: it starts at f0 = -0 and stays -0, while row 0 keeps its 1.
  ASSERT_TRUE(m.score_trees_rows(x, rows, out).has_value());
  EXPECT_EQ(bits(out[1]), 0x80000000u);
  EXPECT_EQ(out[0], 1.0f);
}

TEST(Score, LeafAddressOfADepth3Tree) {
  Model m = small_model();
  m.correction.reset();
  // Leaf k holds k, so the score names the leaf. Level 0: axis 0 <= 1,
  // level 1: axis 1 <= 2 (missing high), level 2: axis 2 <= 1 (missing low).
  ObliviousTree t{{{0, 1, true}, {1, 2, false}, {2, 1, true}}, {0, 1, 2, 3, 4, 5, 6, 7}, 3};
  m.trees.push_back({1.0f, t});
  ASSERT_TRUE(m.validate().has_value());
  // Row 0: low, high, low -> 1 + 4 = 5. Row 1: low, missing (high), low -> 5.
  // Row 2: high, low, high (bin 2 > 1) -> 2. Row 3: missing everywhere -> 1 + 4 = 5.
  const BinnedMatrix x = matrix_for(m, {{1, 1, 3, 0}, {3, 0, 2, 0}, {1, 0, 2, 0}});
  std::vector<float> out(4);
  ASSERT_TRUE(m.score_trees(x, std::nullopt, out).has_value());
  EXPECT_EQ(out, (std::vector<float>{5, 5, 2, 5}));
  // These are the codes of rows 0 and 1 of x, given as single rows to leaf_index.
  const std::vector<std::uint8_t> row0 = {1, 3, 1}, row1 = {1, 0, 0};
  EXPECT_EQ(*t.leaf_index(row0), 5);
  EXPECT_EQ(*t.leaf_index(row1), 5);
}

}  // namespace
}  // namespace fq::engine
