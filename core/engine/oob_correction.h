// Cell corrections of a bagged model from its out-of-bag residuals.
//
// Every row that some bag left out has an honest prediction: the mean of
// those bags' raw scores. Its gradient and hessian there give a Newton
// residual and weight; the cell correction fit (core/cell_refit) turns the
// residuals of the fit set into correction tables on the soup's merged
// cells, over every axis and every pair of axes that one tree of the soup
// splits on. A guard set, fixed by the row index alone and never fitted on,
// then chooses a shrinkage s in {0, 0.25, 0.5, 0.75, 1} for the tables by
// its out-of-bag deviance: a correction that does not help there is shrunk
// or removed.
//
// With exposure the out-of-bag scores carry each row's offset, as the bags
// were fitted with it; without, a log-link fit would read every offset as a
// residual.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/boosters.h"
#include "core/cell_refit/cell_refit.h"
#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/error.h"
#include "core/loss/loss.h"

namespace fq::engine {

// What one bag leaves for the correction: which rows it drew, and its raw
// score (no offset) at every row it did not draw (0 elsewhere).
struct BagOob {
  std::vector<std::uint8_t> in_bag;  // 1 = drawn at least once
  std::vector<float> raw;
};

struct OobScores {
  std::vector<float> raw;             // per row, offset included
  std::vector<std::uint8_t> ever_out; // 1 = some bag left the row out
};

// The mean over the bags that left row r out of their raw scores (summed in
// float64, stored as float32), or `base` for a row every bag drew; then
// plus the row's offset in float32.
Result<OobScores> oob_scores(std::span<const BagOob> bags, std::size_t n_rows, float base,
                             std::optional<std::span<const float>> offset);

// Whether row r belongs to the guard set (about 14.8 % of rows).
constexpr bool is_guard_row(std::uint32_t r) {
  return static_cast<std::uint64_t>(r) * 0x9E3779B97F4A7C15ULL < 0x2600000000000000ULL;
}

// The rows of the correction fit and of its guard. A row no bag left out
// belongs to neither.
struct RefitRows {
  std::vector<double> weight;         // fit set: the hessian floored at 1e-12; else 0
  std::vector<double> residual;       // fit set: -g / weight; else 0
  std::size_t positive = 0;           // rows of the fit set
  std::vector<std::uint32_t> guard;   // ascending
};
Result<RefitRows> refit_rows(const loss::GradHess& gh, std::span<const std::uint8_t> ever_out);

// Every axis one tree of `model` splits on, then every pair of distinct
// axes of one tree, each group ascending, without repeats.
std::vector<cell_refit::Support> soup_supports(const Model& model);

// The guard's choice of shrinkage: the deviance of raw + s * delta for s =
// 0, 0.25, 0.5, 0.75, 1 (the first strictly best wins; a non-finite
// deviance at 0 counts as +inf). 1 without guard rows; none when the guard
// rows all weigh 0, which checks nothing.
Result<std::optional<double>> guard_shrinkage(const loss::Loss& loss, std::span<const float> y,
                                              std::span<const float> raw, std::span<const float> weight,
                                              std::span<const double> delta);

struct OobCorrectionReport {
  double solve_seconds = 0.0;
  double guard_seconds = 0.0;
  std::optional<double> shrink;  // none: the guard could check nothing
  std::size_t supports = 0;
};

// Fits the corrections of `soup` (whose trees the bags of `bags` fitted on
// `matrix`) and attaches them shrunk by the guard's choice, or removes them.
// `weight` holds one weight per row (1 where none was given).
Result<OobCorrectionReport> attach_oob_correction(Model& soup, const data::BinnedMatrix& matrix,
                                                  std::span<const float> y, std::span<const float> weight,
                                                  std::optional<std::span<const float>> offset,
                                                  const loss::Loss& loss, std::span<const BagOob> bags,
                                                  const CellRefit& refit);

}  // namespace fq::engine
