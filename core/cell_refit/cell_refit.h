// Cell corrections: additive tables over the merged cells of small sets of
// model axes, fitted to the residuals an ensemble left behind.
//
// One table per support (a list of ascending model axes, one or two in
// practice). Each fit row falls in one cell of every table; the tables are
// the solution of a weighted ridge regression of the residuals on those
// cells, solved by block-wise backfitting: a pilot solve with one penalty
// for every column, then, unless gamma is 0, a solve whose penalty per
// support shrinks with the size of its pilot coefficients. Supports of two
// or more axes group their cells into at most `coarse_width` groups per axis
// so that a pair table stays small; every cell of a group shares its value.
//
// Because the tables live on the explanation's merged cells, the
// explanation folds them into its effect tables exactly.
//
//   scaffold (zero tables) -> fit rows (weight > 0, capped by a hashed key)
//   -> design (one column per row and support) -> column weight sums
//   -> pilot solve -> adaptive solve -> table values
//
// Column weight sums and the warm-start residual use the data-parallel
// pool; the backfitting passes run on the calling thread in support order,
// so the tables do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/error.h"

namespace fq::cell_refit {

// Ascending model axes of one table.
using Support = std::vector<std::uint32_t>;

// The fitting constants, in record order.
struct CellRefitSettings {
  double base = 0.0;   // the pilot penalty and the scale of the adaptive ones
  double gamma = 2.0;  // adaptivity exponent; 0 keeps the pilot solution
  std::uint32_t pilot_passes = 30;
  std::uint32_t final_passes = 100;
  double tolerance = 1e-4;
  std::size_t max_fit_rows = 1000000;
  std::uint32_t coarse_width = 24;
};

// The regression's columns: per support a consecutive range of columns and
// the column of every fit row.
struct Design {
  struct Term {
    std::uint32_t offset = 0;     // first column of the support
    std::uint32_t n_columns = 0;  // product of its group counts
    // groups[p][cell]: the group of each merged cell of axis p.
    std::vector<std::vector<std::uint32_t>> groups;
    std::vector<std::uint16_t> column;  // per fit row, within the support
  };
  std::vector<Term> terms;
  std::uint32_t n_columns = 0;
};

// One zero-valued table per support on the model's merged cells: shape the
// merged cell count of each axis's raw feature, bin_to_cell the merged cell
// of every model bin.
Result<std::vector<engine::CorrectionTable>> correction_scaffold(const engine::Model& model,
                                                                 std::span<const Support> supports);

// The rows whose weight is > 0, ascending; beyond `max_rows` of them, the
// `max_rows` with the smallest (hashed key, row) pairs.
Result<std::vector<std::uint32_t>> select_fit_rows(std::span<const double> weight, std::size_t max_rows);

// Cell c of an axis of h cells in k groups falls in group floor(c * k / h).
std::vector<std::uint32_t> coarse_groups(std::uint32_t cells, std::uint32_t k);

// The design of the fit rows over the scaffold's tables.
Result<Design> build_design(std::span<const engine::CorrectionTable> scaffold, const data::BinnedMatrix& matrix,
                            std::span<const std::uint32_t> rows, std::uint32_t coarse_width);

// Block coordinate descent on sum_i w_i (r_i - sum_s beta_{s, col_s(i)})^2 +
// sum_c penalty_c beta_c^2, over the design's fit rows (`weight`, `residual`
// one per fit row), from `start` (zeros when none), for at most
// `max_passes` passes; stops once the largest |coefficient| x `tolerance`
// reaches the largest change of a pass.
Result<std::vector<double>> solve_ridge_backfit(const Design& design, std::span<const double> weight,
                                                std::span<const double> residual, double tolerance,
                                                std::span<const double> column_weight,
                                                std::span<const double> penalty,
                                                std::optional<std::span<const double>> start,
                                                std::uint32_t max_passes);

// The correction bank of `model` for the residual and weight of every row of
// `matrix` (laid out like the model's axes), one table per support in order.
Result<engine::CorrectionBank> fit_cell_correction(const engine::Model& model, const data::BinnedMatrix& matrix,
                                                   std::span<const double> residual, std::span<const double> weight,
                                                   std::span<const Support> supports,
                                                   const CellRefitSettings& settings);

}  // namespace fq::cell_refit
