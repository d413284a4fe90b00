/*
 * Tests the cell-refit correction. correction_scaffold turns the borders a model cuts into merged
 * cells per support, and build_design maps fit rows onto one-hot columns, squeezing a pair's first
 * axis into the group count passed in. select_fit_rows keeps positive-weight rows up to a cap, and
 * fit_cell_correction solves a penalised weighted fit into a bank of tables. Helpers build a model
 * with chosen cuts, a small synthetic problem, a direct ridge solve and a reader that maps tables
 * back onto design columns, so the fitted bank can be checked against that solve.
 */
#include "core/cell_refit/cell_refit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/engine/model.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/splitmix.h"
#include "tests/core/threads.h"

namespace fq::cell_refit {
namespace {

using engine::testing::random_matrix;

// A model on `matrix` whose trees cut axis j at every border listed in
// cuts[j] (one depth-1 tree per cut), so axis j has cuts[j].size() + 2
// merged cells.
engine::Model model_cutting(const data::BinnedMatrix& matrix, const std::vector<std::vector<std::uint8_t>>& cuts) {
  engine::Model m;
  m.f0 = 0.5f;
  m.grids = matrix.grids;
  m.provenance = matrix.provenance;
  for (std::size_t j = 0; j < matrix.grids.size(); ++j) {
    m.schema.feature_names.push_back("f" + std::to_string(j));
    m.schema.feature_kinds.push_back(matrix.provenance[j].kind);
    for (const std::uint8_t bin_le : cuts[j]) {
      engine::ObliviousTree t;
      // Each tree is one split of axis j at border bin_le, so the set of cut borders on an axis is
      // exactly cuts[j].
      t.splits.push_back(engine::Split{static_cast<std::uint32_t>(j), bin_le, false});
      t.depth = 1;
      t.leaves = {0.1f, -0.1f, 0, 0, 0, 0, 0, 0};
      m.trees.push_back(engine::ScaledTree{1.0f, t});
    }
  }
  return m;
}

// Returns 1..n, so every_bin_up_to(38) cuts 38 borders, giving 40 merged cells on that axis.
std::vector<std::uint8_t> every_bin_up_to(std::uint8_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

TEST(CellRefitGroups, SingletonsKeepTheirCellsAndPairsGroupInto24) {
  // 41 bins, every border cut: 40 borders give 42 cells; keep 40 cells
  // instead by cutting 38 borders.
  const data::BinnedMatrix matrix = random_matrix(200, {41, 12}, 5);
  const engine::Model model = model_cutting(matrix, {every_bin_up_to(38), every_bin_up_to(8)});
  const std::vector<Support> supports = {{0}, {0, 1}};
  const auto scaffold = correction_scaffold(model, supports);
  ASSERT_TRUE(scaffold) << scaffold.error().render();
  ASSERT_EQ((*scaffold)[0].shape, (std::vector<std::uint32_t>{40}));
  // Axis 1 has 8 cut borders, so it has 10 cells.
  ASSERT_EQ((*scaffold)[1].shape, (std::vector<std::uint32_t>{40, 10}));
  std::vector<std::uint32_t> rows(200);
  std::iota(rows.begin(), rows.end(), 0u);
  // 24 is the group count that the pair term's first axis is coarsened into.
  const auto design = build_design(*scaffold, matrix, rows, 24);
  ASSERT_TRUE(design) << design.error().render();
  ASSERT_EQ(design->terms.size(), 2u);
  EXPECT_EQ(design->terms[0].n_columns, 40u);
  // 24 groups of the first axis times 10 cells of the second give 240 columns; the pair term
  // starts after the singleton's 40 columns, so there are 280 in all.
  EXPECT_EQ(design->terms[1].n_columns, 240u);
  EXPECT_EQ(design->terms[1].offset, 40u);
  EXPECT_EQ(design->n_columns, 280u);
  // floor(39 * 24 / 40) = 23; the second axis keeps its 10 cells.
  EXPECT_EQ(design->terms[1].groups[0][39], 23u);
  EXPECT_EQ(design->terms[1].groups[0][0], 0u);
  // The second axis has only 10 cells, fewer than 24, so its group map is the identity.
  EXPECT_EQ(design->terms[1].groups[1][9], 9u);
  // The singleton term is not grouped: cell 39 stays column 39.
  EXPECT_EQ(design->terms[0].groups[0][39], 39u);
  // Row r's pair column: group of its first cell x 10 + its second cell.
  for (std::size_t r = 0; r < 200; ++r) {
    const std::uint32_t c0 = (*scaffold)[1].bin_to_cell[0][matrix.data[0][r]];
    const std::uint32_t c1 = (*scaffold)[1].bin_to_cell[1][matrix.data[1][r]];
    ASSERT_EQ(design->terms[1].column[r], (c0 * 24 / 40) * 10 + c1) << r;
    ASSERT_EQ(design->terms[0].column[r], c0) << r;
  }
}

TEST(CellRefitRows, ExactlyTheCapKeepsAllAndOneMoreDropsTheLargestKey) {
  constexpr std::size_t kCap = 1000000;
  // Row 7 is zero, row cap+1 is negative and row cap+2 is NaN, so all three are left out.
  std::vector<double> w(kCap + 3, 1.0);
  w[7] = 0.0;
  w[kCap + 1] = -1.0;
  w[kCap + 2] = std::numeric_limits<double>::quiet_NaN();
  // Rows 0..cap except 7: exactly cap positive rows.
  auto kept = select_fit_rows(w, kCap);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), kCap);
  EXPECT_EQ((*kept)[6], 6u);
  // Skipping row 7 shifts the later rows down by one slot.
  EXPECT_EQ((*kept)[7], 8u);
  EXPECT_EQ(kept->back(), kCap);
  // One more: the positive row whose splitmix(i + golden) is largest goes.
  w[7] = 2.0;
  std::uint32_t largest = 0;
  for (std::uint32_t i = 0; i <= kCap; ++i) {
    // The strict comparison keeps the first index on ties.
    if (fq::testing::splitmix(i + fq::testing::kGoldenRatio) > fq::testing::splitmix(largest + fq::testing::kGoldenRatio)) largest = i;
  }
  kept = select_fit_rows(w, kCap);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), kCap);
  EXPECT_TRUE(std::is_sorted(kept->begin(), kept->end()));
  EXPECT_FALSE(std::binary_search(kept->begin(), kept->end(), largest));
  EXPECT_TRUE(std::binary_search(kept->begin(), kept->end(), 7u));
}

// The weighted ridge problem solved directly: (X'WX + diag(penalty)) b = X'Wr
// over the design's one-hot columns, by Gaussian elimination.
std::vector<double> ridge_reference(const Design& d, const std::vector<double>& w, const std::vector<double>& r,
                                    const std::vector<double>& penalty) {
  const std::size_t p = d.n_columns;
  std::vector<double> a(p * p, 0.0), b(p, 0.0);
  // Each row adds w to a[ci][cj] for every pair of its active columns, one per term, diagonal
  // included, and adds w*r to b[ci].
  for (std::size_t i = 0; i < r.size(); ++i) {
    for (const auto& s : d.terms) {
      const std::size_t ci = s.offset + s.column[i];
      b[ci] += w[i] * r[i];
      for (const auto& t : d.terms) a[ci * p + t.offset + t.column[i]] += w[i];
    }
  }
  // With positive weights and a positive penalty, the matrix is positive definite, so no pivot
  // below is zero.
  for (std::size_t c = 0; c < p; ++c) a[c * p + c] += penalty[c];
  // Gaussian elimination with partial pivoting, then back substitution from the last column up.
  for (std::size_t k = 0; k < p; ++k) {
    std::size_t piv = k;
    for (std::size_t i = k + 1; i < p; ++i) {
      if (std::fabs(a[i * p + k]) > std::fabs(a[piv * p + k])) piv = i;
    }
    for (std::size_t j = 0; j < p; ++j) std::swap(a[k * p + j], a[piv * p + j]);
    std::swap(b[k], b[piv]);
    for (std::size_t i = k + 1; i < p; ++i) {
      const double f = a[i * p + k] / a[k * p + k];
      for (std::size_t j = k; j < p; ++j) a[i * p + j] -= f * a[k * p + j];
      b[i] -= f * b[k];
    }
  }
  std::vector<double> x(p);
  for (std::size_t k = p; k-- > 0;) {
    double s = b[k];
    for (std::size_t j = k + 1; j < p; ++j) s -= a[k * p + j] * x[j];
    x[k] = s / a[k * p + k];
  }
  return x;
}

struct Problem {
  data::BinnedMatrix matrix;
  engine::Model model;
  std::vector<Support> supports;
  std::vector<double> residual, weight;
};

Problem small_problem() {
  Problem p;
  p.matrix = random_matrix(400, {6, 5}, 17);
  // Comment: 5 and 3 merged cells.
  p.model = model_cutting(p.matrix, {{1, 2, 3}, {2}});  // 5 and 3 merged cells
  p.supports = {{0}, {1}, {0, 1}};
  // A fixed seed makes the residuals the same on every run.
  std::mt19937_64 gen(3);
  std::normal_distribution<double> noise(0.0, 0.3);
  for (std::size_t r = 0; r < 400; ++r) {
    // The signal is linear in axis 0's bin code, plus a step when axis 1's code is above 2.
    const double effect = 0.4 * p.matrix.data[0][r] - 0.2 * (p.matrix.data[1][r] > 2 ? 1.0 : 0.0);
    p.residual.push_back(effect + noise(gen));
    // Rows 0, 9, 18, … get weight 0 and must be dropped from the fit. The rest cycle through 0.5,
    // 0.6, 0.7, 0.8.
    p.weight.push_back(r % 9 == 0 ? 0.0 : 0.5 + 0.1 * static_cast<double>(r % 4));
  }
  return p;
}

// The tables read back onto the fit rows' design columns.
std::vector<double> coefficients_of(const engine::CorrectionBank& bank, const Design& d) {
  std::vector<double> beta(d.n_columns, 0.0);
  for (std::size_t s = 0; s < d.terms.size(); ++s) {
    const auto& t = bank.tables[s];
    // Every coarse column holds the value of its cells; the scaffold is
    // small enough that each column has a first cell.
    std::vector<std::uint32_t> coord(t.shape.size(), 0);
    // Walks the table in row-major order (last axis fastest, per the increment below) and computes
    // each cell's coarse column as a mixed-radix number.
    for (std::size_t flat = 0; flat < t.values.size(); ++flat) {
      std::uint64_t col = 0;
      // groups[q].back() + 1 is the group count on axis q. For example, pair cell (39, 9) with 24
      // and 10 groups maps to 23 * 10 + 9 = 239.
      for (std::size_t q = 0; q < coord.size(); ++q) col = col * (d.terms[s].groups[q].back() + 1) + d.terms[s].groups[q][coord[q]];
      // Fine cells that share a coarse column write the same value, so overwriting is harmless.
      beta[d.terms[s].offset + col] = t.values[flat];
      // Odometer increment: bump the last coordinate and carry leftwards when it reaches the axis
      // size.
      for (std::size_t q = coord.size(); q-- > 0;) {
        if (++coord[q] < t.shape[q]) break;
        coord[q] = 0;
      }
    }
  }
  return beta;
}

TEST(FitCellCorrection, GammaZeroIsTheRidgeSolutionWithPenaltyBase) {
  const Problem p = small_problem();
  CellRefitSettings settings;
  settings.base = 2.0;
  // Gamma 0 leaves every column's penalty at base. The tight tolerance and many passes let the
  // iterative fit reach the direct solve within 1e-9.
  settings.gamma = 0.0;
  settings.tolerance = 1e-12;
  settings.pilot_passes = 2000;
  const auto bank = fit_cell_correction(p.model, p.matrix, p.residual, p.weight, p.supports, settings);
  ASSERT_TRUE(bank) << bank.error().render();
  ASSERT_EQ(bank->tables.size(), 3u);
  std::vector<std::uint32_t> rows;
  std::vector<double> w, r;
  for (std::uint32_t i = 0; i < 400; ++i) {
    // Only positive-weight rows are fit rows, matching what fit_cell_correction keeps.
    if (p.weight[i] > 0.0) {
      rows.push_back(i);
      w.push_back(p.weight[i]);
      r.push_back(p.residual[i]);
    }
  }
  const auto scaffold = correction_scaffold(p.model, p.supports);
  // The comparison relies on the fit grouping pair cells with this same count of 24.
  const auto design = build_design(*scaffold, p.matrix, rows, 24);
  ASSERT_TRUE(design);
  const std::vector<double> want = ridge_reference(*design, w, r, std::vector<double>(design->n_columns, 2.0));
  const std::vector<double> got = coefficients_of(*bank, *design);
  for (std::size_t c = 0; c < want.size(); ++c) EXPECT_NEAR(got[c], want[c], 1e-9) << c;
}

TEST(FitCellCorrection, OneSupportIsTheShrunkWeightedMeanOfEachCell) {
  // One support: backfitting is exact after one pass, b_c = S_c / (W_c + base).
  Problem p = small_problem();
  p.supports = {{0}};
  CellRefitSettings settings;
  settings.base = 3.0;
  const auto bank = fit_cell_correction(p.model, p.matrix, p.residual, p.weight, p.supports, settings);
  ASSERT_TRUE(bank) << bank.error().render();
  const engine::CorrectionTable& t = bank->tables[0];
  std::vector<double> s(t.shape[0], 0.0), wsum(t.shape[0], 0.0);
  for (std::size_t r = 0; r < 400; ++r) {
    // The negated test also skips NaN weights, not just zero ones.
    if (!(p.weight[r] > 0.0)) continue;
    const std::uint32_t c = t.bin_to_cell[0][p.matrix.data[0][r]];
    s[c] += p.weight[r] * p.residual[r];
    wsum[c] += p.weight[r];
  }
  for (std::uint32_t c = 0; c < t.shape[0]; ++c) EXPECT_DOUBLE_EQ(t.values[c], s[c] / (wsum[c] + 3.0)) << c;
}

TEST(FitCellCorrection, AdaptivePenaltiesShrinkTheWeakSupportHarder) {
  // Support 1 carries no signal; with gamma 2 its penalty grows and its
  // table shrinks towards 0 more than under the pilot's uniform penalty.
  Problem p = small_problem();
  // The residual depends only on axis 0, so support 1's table fits nothing but the small periodic
  // term.
  for (std::size_t r = 0; r < 400; ++r) p.residual[r] = 0.5 * p.matrix.data[0][r] + 0.01 * ((r * 7) % 3);
  p.supports = {{0}, {1}};
  CellRefitSettings pilot_only;
  pilot_only.base = 1.0;
  pilot_only.gamma = 0.0;
  CellRefitSettings adaptive = pilot_only;
  adaptive.gamma = 2.0;
  const auto flat = fit_cell_correction(p.model, p.matrix, p.residual, p.weight, p.supports, pilot_only);
  const auto shrunk = fit_cell_correction(p.model, p.matrix, p.residual, p.weight, p.supports, adaptive);
  ASSERT_TRUE(flat && shrunk);
  auto rms = [](const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s / static_cast<double>(v.size()));
  };
  // The signal-free support must lose at least half its RMS, while the signal-carrying one keeps
  // at least 90 %.
  EXPECT_LT(rms(shrunk->tables[1].values), 0.5 * rms(flat->tables[1].values));
  EXPECT_GT(rms(shrunk->tables[0].values), 0.9 * rms(flat->tables[0].values));
}

TEST(FitCellCorrection, AllZeroWeightsGiveTheScaffoldWithZeros) {
  const Problem p = small_problem();
  const std::vector<double> zero(400, 0.0);
  const auto bank = fit_cell_correction(p.model, p.matrix, p.residual, zero, p.supports, CellRefitSettings{1.0});
  ASSERT_TRUE(bank) << bank.error().render();
  ASSERT_EQ(bank->tables.size(), 3u);
  // Shape {5, 3} is the merged-cell count of each axis in small_problem; axes records the support
  // the table belongs to.
  EXPECT_EQ(bank->tables[2].shape, (std::vector<std::uint32_t>{5, 3}));
  EXPECT_EQ(bank->tables[2].axes, (std::vector<std::uint32_t>{0, 1}));
  for (const auto& t : bank->tables) {
    EXPECT_TRUE(std::all_of(t.values.begin(), t.values.end(), [](double v) { return v == 0.0; }));
  }
}

TEST(FitCellCorrection, SameTablesForAnyThreadCount) {
  const Problem p = small_problem();
  std::optional<engine::CorrectionBank> first;
  for (const std::size_t threads : {1u, 2u, 7u}) {
    // The scope holds the thread count for this iteration; the banks must be exactly equal, not
    // just close.
    const auto scope = fq::testing::exactly_threads(threads);
    const auto bank = fit_cell_correction(p.model, p.matrix, p.residual, p.weight, p.supports, CellRefitSettings{0.5});
    ASSERT_TRUE(bank);
    if (!first) first = *bank;
    EXPECT_EQ(*bank, *first) << threads << " threads";
  }
}

TEST(FitCellCorrection, BadInputsFailWithTheirMessages) {
  const Problem p = small_problem();
  const std::vector<double> short_weight(399, 1.0);
  // Weight length is checked against residual length first.
  auto r = fit_cell_correction(p.model, p.matrix, p.residual, short_weight, p.supports, CellRefitSettings{1.0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::ShapeMismatch);
  EXPECT_EQ(r.error().message(), "cell-refit sample_weight len 399 != residual len 400");

  // A matrix one axis short of the model's.
  data::BinnedMatrix narrow = p.matrix;
  // Drops axis 1's column while the model and supports still refer to it.
  narrow.data.pop_back();
  r = fit_cell_correction(p.model, narrow, p.residual, p.weight, p.supports, CellRefitSettings{1.0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cell-refit: data has no axis 1");

  data::BinnedMatrix wide = p.matrix;
  // Axis 0 has 6 bins, so code 200 is past the end of its bin_to_cell map.
  wide.data[0][5] = 200;
  r = fit_cell_correction(p.model, wide, p.residual, p.weight, p.supports, CellRefitSettings{1.0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(r.error().message(), "cell-refit: bin 200 outside bin_to_cell axis 0");

  // The model has no axis 4, so building the scaffold fails.
  const std::vector<Support> absent = {{4}};
  r = fit_cell_correction(p.model, p.matrix, p.residual, p.weight, absent, CellRefitSettings{1.0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
  EXPECT_EQ(r.error().message(), "correction scaffold axis 4 absent from provenance");
}

}  // namespace
}  // namespace fq::cell_refit
