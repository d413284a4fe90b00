/*
 * Fits a cell-correction bank for a bagged soup model from out-of-bag scores and keeps it only as
 * far as held-back guard rows allow. `attach_oob_correction` runs the steps in order. It averages
 * each row's raw score over the bags that left the row out, and turns the loss gradients at those
 * scores into Newton residuals and weights. It then fits tables over every axis and axis pair the
 * soup's trees split on, and scores the guard rows at several shrinkages to scale the bank or drop
 * it.
 */
#include "core/engine/oob_correction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "core/engine/correction.h"
#include "core/engine/profile.h"
#include "core/format.h"

namespace fq::engine {
namespace {

// The shrinkages the guard tries after s = 0, in order.
constexpr double kShrinkSteps[] = {0.25, 0.5, 0.75, 1.0};

}  // namespace

Result<OobScores> oob_scores(std::span<const BagOob> bags, std::size_t n_rows, float base,
                             std::optional<std::span<const float>> offset) {
  for (const BagOob& bag : bags) {
    if (bag.in_bag.size() != n_rows || bag.raw.size() != n_rows) {
      return fail(CoreError::internal("out-of-bag scores do not cover every row"));
    }
  }
  if (offset && offset->size() != n_rows) return fail(CoreError::internal("out-of-bag offsets do not cover every row"));
  OobScores out;
  FQ_TRY(guard_alloc("out-of-bag scores", [&] {
    out.raw.resize(n_rows);
    out.ever_out.resize(n_rows);
  }));
  // A row out of two of three bags, with raw 0.2 and 0.4 there, scores 0.3. A row in every bag
  // gets `base`. The offset is added in both cases.
  for (std::size_t r = 0; r < n_rows; ++r) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const BagOob& bag : bags) {
      if (bag.in_bag[r]) continue;
      sum += static_cast<double>(bag.raw[r]);
      ++count;
    }
    out.ever_out[r] = count > 0;
    out.raw[r] = count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : base;
    if (offset) out.raw[r] += (*offset)[r];
  }
  return out;
}

Result<RefitRows> refit_rows(const loss::GradHess& gh, std::span<const std::uint8_t> ever_out) {
  const std::size_t n = ever_out.size();
  if (gh.g.size() != n || gh.h.size() != n) return fail(CoreError::internal("cell-refit gradients do not cover every row"));
  RefitRows out;
  FQ_TRY(guard_alloc("cell-refit residual", [&] {
    out.weight.assign(n, 0.0);
    out.residual.assign(n, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      if (!ever_out[r]) continue;
      // Guard rows get weight and residual 0, so the fit ignores them. They are kept aside to
      // judge the fitted bank on rows it never saw.
      if (is_guard_row(static_cast<std::uint32_t>(r))) {
        out.guard.push_back(static_cast<std::uint32_t>(r));
        continue;
      }
      // The hessian is floored at 1e-12 so the Newton step -g/h stays finite. For example, g = 0.5
      // and h = 0.25 give residual -2 with weight 0.25.
      const double w = std::max(static_cast<double>(gh.h[r]), 1e-12);
      out.weight[r] = w;
      out.residual[r] = -static_cast<double>(gh.g[r]) / w;
      ++out.positive;
    }
  }));
  return out;
}

// Builds the supports from the soup's trees. Each tree contributes its distinct split axes and
// every pair of them; axes repeated within a tree count once. Splits on axes 3, 1, 3 give singles
// 1 and 3 and the pair (1, 3). All singles come out first in ascending order, then the pairs in
// lexicographic order.
std::vector<cell_refit::Support> soup_supports(const Model& model) {
  std::set<std::uint32_t> singles;
  std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const ScaledTree& st : model.trees) {
    std::set<std::uint32_t> axes;
    for (const Split& s : st.tree.splits) axes.insert(s.axis);
    singles.insert(axes.begin(), axes.end());
    for (auto a = axes.begin(); a != axes.end(); ++a) {
      for (auto b = std::next(a); b != axes.end(); ++b) pairs.emplace(*a, *b);
    }
  }
  std::vector<cell_refit::Support> out;
  for (const std::uint32_t a : singles) out.push_back({a});
  for (const auto& [a, b] : pairs) out.push_back({a, b});
  return out;
}

Result<std::optional<double>> guard_shrinkage(const loss::Loss& loss, std::span<const float> y,
                                              std::span<const float> raw, std::span<const float> weight,
                                              std::span<const double> delta) {
  // With no guard rows nothing can be checked, and the full correction is allowed.
  if (y.empty()) return std::optional<double>(1.0);
  // When every weight is zero the deviance cannot rank the shrinkages. An empty result makes the
  // caller drop the bank.
  if (std::all_of(weight.begin(), weight.end(), [](float w) { return w == 0.0f; })) {
    return std::optional<double>();
  }
  if (raw.size() != y.size() || delta.size() != y.size()) {
    return fail(CoreError::internal("guard rows do not match their scores"));
  }
  std::vector<float> shifted;
  FQ_TRY(guard_alloc("guard scores", [&] { shifted.resize(y.size()); }));
  // Scored as the model scores a row: the float64 correction delta is
  // rounded to float32 once, then added.
  auto deviance_at = [&](double s) -> Result<double> {
    for (std::size_t k = 0; k < y.size(); ++k) shifted[k] = raw[k] + static_cast<float>(s * delta[k]);
    FQ_ASSIGN_OR_RETURN(const float d, loss.deviance(y, shifted, weight));
    return static_cast<double>(d);
  };
  FQ_ASSIGN_OR_RETURN(double best, deviance_at(0.0));
  // A non-finite baseline becomes +inf so that any finite deviance beats it. A NaN deviance is
  // never less than `best` and is passed over.
  if (!std::isfinite(best)) best = std::numeric_limits<double>::infinity();
  double chosen = 0.0;
  for (const double s : kShrinkSteps) {
    FQ_ASSIGN_OR_RETURN(const double d, deviance_at(s));
    // For example, deviances 1.0, 0.9, 0.85, 0.86, 0.9 at s = 0, 0.25, 0.5, 0.75, 1 choose s =
    // 0.5.
    if (d < best) {
      best = d;
      chosen = s;
    }
  }
  return std::optional<double>(chosen);
}

Result<OobCorrectionReport> attach_oob_correction(Model& soup, const data::BinnedMatrix& matrix,
                                                  std::span<const float> y, std::span<const float> weight,
                                                  std::optional<std::span<const float>> offset,
                                                  const loss::Loss& loss, std::span<const BagOob> bags,
                                                  const CellRefit& refit) {
  const std::size_t n = matrix.n_rows;
  FQ_ASSIGN_OR_RETURN(const OobScores oob, oob_scores(bags, n, soup.f0, offset));
  loss::GradHess gh;
  // Gradients are taken at the out-of-bag scores, not at the soup's own scores.
  FQ_TRY(loss.grad_hess(y, oob.raw, weight, gh));
  FQ_ASSIGN_OR_RETURN(const RefitRows rows, refit_rows(gh, oob.ever_out));
  OobCorrectionReport report;
  const std::vector<cell_refit::Support> supports = soup_supports(soup);
  report.supports = supports.size();
  cell_refit::CellRefitSettings settings;
  settings.base = refit.base;
  settings.gamma = refit.gamma;
  // The logged estimate counts two bytes (u16) per support and fit row. For example, 100 supports
  // and 500000 rows log about 100 MB.
  const std::size_t design_rows = std::min(rows.positive, settings.max_fit_rows);
  prof::line(fmt::cat("[mem] cell_refit design: active ~",
                      fmt::fixed(2.0 * static_cast<double>(supports.size()) * static_cast<double>(design_rows) / 1e6, 0),
                      " MB (", supports.size(), " supports x ", design_rows, " fit rows, u16)\n"));

  const prof::Stopwatch solve;
  FQ_ASSIGN_OR_RETURN(CorrectionBank bank, cell_refit::fit_cell_correction(soup, matrix, rows.residual, rows.weight,
                                                                           supports, settings));
  report.solve_seconds = solve.seconds();
  // Set before the guard loop because `correction_sum_of_row` reads the bank from the soup.
  soup.correction = std::move(bank);

  const prof::Stopwatch guard;
  std::vector<float> guard_y, guard_raw, guard_weight;
  std::vector<double> guard_delta;
  for (const std::uint32_t r : rows.guard) {
    FQ_ASSIGN_OR_RETURN(const double d, correction_sum_of_row(*soup.correction, matrix, r));
    FQ_TRY(guard_alloc("guard rows", [&] {
      guard_y.push_back(y[r]);
      guard_raw.push_back(oob.raw[r]);
      guard_weight.push_back(weight[r]);
      guard_delta.push_back(d);
    }));
  }
  FQ_ASSIGN_OR_RETURN(report.shrink, guard_shrinkage(loss, guard_y, guard_raw, guard_weight, guard_delta));
  report.guard_seconds = guard.seconds();
  // A correction the guard could not check is not kept.
  const double s = report.shrink.value_or(0.0);
  if (s <= 0.0) {
    soup.correction.reset();
  } else if (s < 1.0) {
    for (CorrectionTable& t : soup.correction->tables) {
      for (double& v : t.values) v *= s;
    }
  }
  return report;
}

}  // namespace fq::engine
