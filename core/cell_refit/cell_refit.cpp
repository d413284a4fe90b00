/*
 * Fits additive correction tables, one per support (a list of model axes), to weighted residuals.
 * correction_scaffold sizes a zeroed table per support from the model's merged cells.
 * select_fit_rows keeps the rows with positive weight, capped by a hashed choice. build_design
 * maps each kept row to one coarse column per support. solve_ridge_backfit fits one coefficient
 * per column by cyclic block updates under a ridge penalty: first a pilot with a flat penalty,
 * then, unless gamma is 0, a warm-started solve whose penalties come from the pilot. Every table
 * cell finally takes the coefficient of its coarse group.
 */
#include "core/cell_refit/cell_refit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/explain/merged.h"
#include "core/format.h"
#include "core/parallel.h"
#include "core/rng.h"

namespace fq::cell_refit {
namespace {

// Rows per parallel chunk when a warm start's fitted values are subtracted from the residuals.
constexpr std::size_t kResidualChunk = 4096;

Result<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b, const char* what) {
  std::uint64_t out = 0;
  // The builtin returns true when the product wraps, which is reported instead of a truncated
  // count.
  if (__builtin_mul_overflow(a, b, &out)) return fail(CoreError::internal(what));
  return out;
}

// The row-major index of a cell tuple over `extents`.
template <class Coord>
std::uint64_t row_major(std::span<const std::uint32_t> extents, Coord coord) {
  std::uint64_t flat = 0;
  // Horner form: extents {3, 4} and coordinates (2, 1) give 2·4 + 1 = 9.
  for (std::size_t p = 0; p < extents.size(); ++p) flat = flat * extents[p] + coord(p);
  return flat;
}

// The group counts of one support's axes.
std::vector<std::uint32_t> group_counts(const engine::CorrectionTable& table, std::uint32_t coarse_width) {
  std::vector<std::uint32_t> k;
  for (const std::uint32_t cells : table.shape) {
    // A one-axis support keeps every merged cell as its own group; a multi-axis support merges
    // each axis into at most coarse_width groups.
    const std::uint32_t groups = table.axes.size() == 1 ? cells : std::min(coarse_width, cells);
    // The floor of 1 keeps an axis with 0 cells, or a coarse_width of 0, from giving a support
    // zero columns.
    k.push_back(std::max<std::uint32_t>(groups, 1));
  }
  return k;
}

Result<Design::Term> design_term(const engine::CorrectionTable& table, const data::BinnedMatrix& matrix,
                                  std::span<const std::uint32_t> rows, std::uint32_t coarse_width) {
  Design::Term term;
  const std::vector<std::uint32_t> k = group_counts(table, coarse_width);
  std::uint64_t columns = 1;
  for (const std::uint32_t groups : k) {
    FQ_ASSIGN_OR_RETURN(columns, checked_product(columns, groups, "cell-refit coarse term column count overflow"));
  }
  // Each row's column is stored as u16, so a support may have at most 65535 columns.
  if (columns > std::numeric_limits<std::uint16_t>::max()) {
    return fail(CoreError::internal(fmt::cat("cell-refit support coarse width ", columns, " exceeds u16")));
  }
  term.n_columns = static_cast<std::uint32_t>(columns);
  for (std::size_t p = 0; p < k.size(); ++p) term.groups.push_back(coarse_groups(table.shape[p], k[p]));
  term.column.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    std::uint64_t col = 0;
    for (std::size_t p = 0; p < table.axes.size(); ++p) {
      const std::uint32_t axis = table.axes[p];
      if (axis >= matrix.data.size()) {
        return fail(CoreError::shape_mismatch(fmt::cat("cell-refit: data has no axis ", axis)));
      }
      const std::vector<std::uint8_t>& column = matrix.data[axis];
      if (r >= column.size()) {
        return fail(CoreError::shape_mismatch(fmt::cat("cell-refit: axis ", axis, " column shorter than rows")));
      }
      const std::uint8_t bin = column[r];
      if (bin >= table.bin_to_cell[p].size()) {
        return fail(CoreError::invalid_input(fmt::cat("cell-refit: bin ", bin, " outside bin_to_cell axis ", axis)));
      }
      const std::uint32_t cell = table.bin_to_cell[p][bin];
      if (cell >= term.groups[p].size()) return fail(CoreError::internal("cell-refit: merged cell escaped coarse groups"));
      // Bin to merged cell to coarse group, combined row-major over the group counts; all three
      // lookups are bounds-checked, so col stays below the checked column count.
      col = col * k[p] + term.groups[p][cell];
    }
    term.column[i] = static_cast<std::uint16_t>(col);
  }
  return term;
}

// W_c: the weight of the fit rows in each column, per support in row order.
Result<std::vector<double>> column_weights(const Design& design, std::span<const double> weight) {
  std::vector<double> w;
  // Each support writes only its own range [offset, offset + n_columns), so the parallel sums need
  // no locking.
  FQ_TRY(guard_alloc("cell-refit column weight", [&] { w.assign(design.n_columns, 0.0); }));
  FQ_TRY(par::for_each(design.terms.size(), [&](std::size_t s) -> Status {
    const Design::Term& term = design.terms[s];
    double* out = w.data() + term.offset;
    for (std::size_t i = 0; i < term.column.size(); ++i) out[term.column[i]] += weight[i];
    return {};
  }));
  return w;
}

// The adaptive penalty of every column from the pilot coefficients.
std::vector<double> adaptive_penalties(const Design& design, std::span<const double> pilot, double base,
                                       double gamma) {
  std::vector<double> a;
  for (const Design::Term& term : design.terms) {
    double sq = 0.0;
    for (std::uint32_t c = 0; c < term.n_columns; ++c) sq += pilot[term.offset + c] * pilot[term.offset + c];
    const double rms = term.n_columns == 0 ? 0.0 : std::sqrt(sq / static_cast<double>(term.n_columns));
    // A support's strength is the root mean square of its pilot coefficients raised to gamma.
    a.push_back(std::pow(rms, gamma));
  }
  double mean = 0.0;
  for (const double v : a) mean += v;
  mean /= static_cast<double>(std::max<std::size_t>(a.size(), 1));
  // Strengths are divided by their mean so that they average 1; when the mean is not positive (all
  // zero, or NaN), every support gets 1.
  for (double& v : a) v = mean > 0.0 ? v / mean : 1.0;
  std::vector<double> penalty(design.n_columns, base);
  for (std::size_t s = 0; s < design.terms.size(); ++s) {
    const double floor = std::max(a[s], 0.001);
    // lambda = base / a², with a floored at 0.001: with base 1, a = 0.5 gives 4 and a = 2 gives
    // 0.25, so supports with small pilot coefficients are shrunk harder.
    const double lambda = base / (floor * floor);
    for (std::uint32_t c = 0; c < design.terms[s].n_columns; ++c) penalty[design.terms[s].offset + c] = lambda;
  }
  return penalty;
}

}  // namespace

std::vector<std::uint32_t> coarse_groups(std::uint32_t cells, std::uint32_t k) {
  std::vector<std::uint32_t> g(cells);
  for (std::uint32_t c = 0; c < cells; ++c) {
    // Cells are split into k contiguous, proportional groups; the product is taken in u64 so that
    // c·k cannot wrap. With cells = 5 and k = 2 the groups are 0, 0, 0, 1, 1.
    g[c] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(c) * k / cells);
  }
  return g;
}

Result<std::vector<engine::CorrectionTable>> correction_scaffold(const engine::Model& model,
                                                                 std::span<const Support> supports) {
  // An axis is resolved through its provenance to the raw feature whose merged grid gives its
  // cells and bin-to-cell map.
  FQ_ASSIGN_OR_RETURN(const explain::MergedGrids grids, explain::MergedGrids::from_model(model));
  std::vector<engine::CorrectionTable> out;
  for (const Support& support : supports) {
    engine::CorrectionTable t;
    t.axes = support;
    for (const std::uint32_t axis : support) {
      if (axis >= model.provenance.size()) {
        return fail(CoreError::internal(fmt::cat("correction scaffold axis ", axis, " absent from provenance")));
      }
      FQ_ASSIGN_OR_RETURN(const explain::MergedAxis* merged, grids.axis(model.provenance[axis].raw));
      if (merged->n_cells() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(CoreError::internal("merged cell count exceeded u32"));
      }
      if (axis >= model.grids.size()) {
        return fail(CoreError::internal(fmt::cat("correction scaffold axis ", axis, " absent from grids")));
      }
      // Binned data stores one u8 per row, so a grid of more than 256 bins could not be indexed by
      // it.
      if (model.grids[axis].n_bins > 256) {
        return fail(CoreError::internal("model bin exceeded u8 in correction scaffold"));
      }
      t.shape.push_back(static_cast<std::uint32_t>(merged->n_cells()));
      t.bin_to_cell.push_back(merged->bin_to_cell_table());
    }
    std::uint64_t cells = 1;
    for (const std::uint32_t s : t.shape) {
      // The table holds the product of its axis cell counts, checked for overflow before the
      // zeroed values are allocated.
      FQ_ASSIGN_OR_RETURN(cells, checked_product(cells, s, "correction scaffold cell count overflow"));
    }
    FQ_TRY(guard_alloc("correction scaffold", [&] { t.values.assign(cells, 0.0); }));
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<std::uint32_t>> select_fit_rows(std::span<const double> weight, std::size_t max_rows) {
  // Indices are u32, so up to 2^32 rows are allowed, the last having index u32::MAX.
  if (weight.size() > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
    return fail(CoreError::invalid_input("cell-refit supports at most u32::MAX rows"));
  }
  std::vector<std::uint32_t> rows;
  FQ_TRY(guard_alloc("cell-refit fit rows", [&] {
    for (std::size_t i = 0; i < weight.size(); ++i) {
      // Zero, negative and NaN weights fail the test, so such rows never enter the fit.
      if (weight[i] > 0.0) rows.push_back(static_cast<std::uint32_t>(i));
    }
    if (rows.size() <= max_rows) return;
    // A hashed key, not the row order, picks the rows kept, so that a cap
    // does not favour the start of the data; the same data keeps the same
    // rows.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) keyed[k] = {rng::mix(rows[k] + rng::kGolden), rows[k]};
    // Pairs compare by key, then row, so the max_rows smallest keys are chosen independently of
    // the row order.
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(max_rows), keyed.end());
    rows.resize(max_rows);
    for (std::size_t k = 0; k < max_rows; ++k) rows[k] = keyed[k].second;
    // The kept rows go back into ascending row order, as the gather in fit_cell_correction reads
    // them.
    std::sort(rows.begin(), rows.end());
  }));
  return rows;
}

Result<Design> build_design(std::span<const engine::CorrectionTable> scaffold, const data::BinnedMatrix& matrix,
                            std::span<const std::uint32_t> rows, std::uint32_t coarse_width) {
  FQ_ASSIGN_OR_RETURN(std::vector<Design::Term> terms,
                      par::map<Design::Term>(scaffold.size(), [&](std::size_t s) {
                        return design_term(scaffold[s], matrix, rows, coarse_width);
                      }));
  Design design;
  std::uint64_t offset = 0;
  for (Design::Term& term : terms) {
    if (offset > std::numeric_limits<std::uint32_t>::max()) {
      return fail(CoreError::internal("cell-refit column offset exceeded u32"));
    }
    // Columns are laid out support by support: terms of 6 and 4 columns get offsets 0 and 6, for
    // 10 in all.
    term.offset = static_cast<std::uint32_t>(offset);
    if (__builtin_add_overflow(offset, std::uint64_t{term.n_columns}, &offset)) {
      return fail(CoreError::internal("cell-refit column count overflow"));
    }
  }
  if (offset > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::internal("cell-refit column offset exceeded u32"));
  }
  design.terms = std::move(terms);
  design.n_columns = static_cast<std::uint32_t>(offset);
  return design;
}

Result<std::vector<double>> solve_ridge_backfit(const Design& design, std::span<const double> weight,
                                                std::span<const double> residual, double tolerance,
                                                std::span<const double> column_weight,
                                                std::span<const double> penalty,
                                                std::optional<std::span<const double>> start,
                                                std::uint32_t max_passes) {
  const std::size_t n = residual.size();
  // Every per-row and per-column array must match the design, since the loops below index them
  // without checks.
  if (weight.size() != n) return fail(CoreError::internal("cell-refit weight and residual lengths differ"));
  if (column_weight.size() != design.n_columns || penalty.size() != design.n_columns ||
      (start && start->size() != design.n_columns)) {
    return fail(CoreError::internal("cell-refit column arrays do not match the design"));
  }
  for (const Design::Term& term : design.terms) {
    if (term.column.size() != n) return fail(CoreError::internal("cell-refit design rows do not match residuals"));
  }
  std::vector<double> beta;
  std::vector<double> e;
  FQ_TRY(guard_alloc("cell-refit solve", [&] {
    e.assign(residual.begin(), residual.end());
    if (start) {
      beta.assign(start->begin(), start->end());
    } else {
      beta.assign(design.n_columns, 0.0);
    }
  }));
  if (start) {
    // A warm start begins from the residual minus the fitted values of the given coefficients, so
    // e always holds what the current beta leaves unexplained.
    FQ_TRY(par::for_each_chunk<kResidualChunk>(n, [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
      for (std::size_t i = begin; i < end; ++i) {
        double fitted = 0.0;
        for (const Design::Term& term : design.terms) fitted += beta[term.offset + term.column[i]];
        e[i] = e[i] - fitted;
      }
      return {};
    }));
  }
  // Without supports there are no columns to update, and the loop below would index a missing
  // first term.
  if (design.terms.empty()) return beta;
  // S of the next support is summed in the same sweep over the rows that
  // applies the current support's changes: the values are those of two
  // sweeps, with half the passes over memory.
  const std::size_t n_terms = design.terms.size();
  std::vector<double> sums(design.terms[0].n_columns, 0.0);
  std::vector<double> next_sums;
  std::vector<double> delta;
  // sums[c] is the weighted residual sum S_c of the first support's column c, which the first
  // update reads.
  for (std::size_t i = 0; i < n; ++i) sums[design.terms[0].column[i]] += weight[i] * e[i];
  for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
    double largest_delta = 0.0;
    double largest_u = 1e-30;
    for (std::size_t s = 0; s < n_terms; ++s) {
      const Design::Term& term = design.terms[s];
      delta.assign(term.n_columns, 0.0);
      for (std::uint32_t c = 0; c < term.n_columns; ++c) {
        const std::size_t j = term.offset + c;
        const double b = beta[j];
        const double t = column_weight[j] + penalty[j];
        // e excludes the column's own coefficient, so its weighted partial residual sums to S_c +
        // W_c·b, and the ridge minimiser divides that by W_c + lambda_c. With W = 4, lambda = 1, b
        // = 0 and S = 2, u = 0.4. A column with no weight and no penalty is set to 0.
        const double u = t > 0.0 ? (column_weight[j] * b + sums[c]) / t : 0.0;
        delta[c] = u - b;
        beta[j] = u;
        largest_delta = std::max(largest_delta, std::fabs(delta[c]));  // NaN keeps the first argument
        largest_u = std::max(largest_u, std::fabs(u));
      }
      // After the last support the next one is support 0, so its sums are ready for the next pass.
      const Design::Term& next = design.terms[(s + 1) % n_terms];
      next_sums.assign(next.n_columns, 0.0);
      const std::uint16_t* col = term.column.data();
      const std::uint16_t* next_col = next.column.data();
      for (std::size_t i = 0; i < n; ++i) {
        e[i] = e[i] - delta[col[i]];
        // The next support's sums are taken from residuals that already carry this support's
        // changes, which its update needs.
        next_sums[next_col[i]] += weight[i] * e[i];
      }
      std::swap(sums, next_sums);
    }
    // Stops when the largest change is within tolerance of the largest coefficient: with tolerance
    // 1e-6 and a largest |u| of 2, once no change exceeds 2e-6. The 1e-30 floor keeps an all-zero
    // solution from looping to max_passes.
    if (largest_u * tolerance >= largest_delta) break;
  }
  return beta;
}

Result<engine::CorrectionBank> fit_cell_correction(const engine::Model& model, const data::BinnedMatrix& matrix,
                                                   std::span<const double> residual, std::span<const double> weight,
                                                   std::span<const Support> supports,
                                                   const CellRefitSettings& settings) {
  if (weight.size() != residual.size()) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("cell-refit sample_weight len ", weight.size(), " != residual len ", residual.size())));
  }
  FQ_ASSIGN_OR_RETURN(std::vector<engine::CorrectionTable> tables, correction_scaffold(model, supports));
  FQ_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> rows, select_fit_rows(weight, settings.max_fit_rows));
  // With no positive-weight rows, every table stays at zero.
  if (rows.empty()) return engine::CorrectionBank{std::move(tables)};
  FQ_ASSIGN_OR_RETURN(const Design design, build_design(tables, matrix, rows, settings.coarse_width));
  std::vector<double> w;
  std::vector<double> r;
  std::vector<double> flat;
  FQ_TRY(guard_alloc("cell-refit rows", [&] {
    w.resize(rows.size());
    r.resize(rows.size());
    // The pilot solve uses the same penalty, base, for every column.
    flat.assign(design.n_columns, settings.base);
  }));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    w[i] = weight[rows[i]];
    r[i] = residual[rows[i]];
  }
  FQ_ASSIGN_OR_RETURN(const std::vector<double> column_weight, column_weights(design, w));
  // Cold-start pilot, capped at pilot_passes; its coefficients both seed the adaptive penalties
  // and warm-start the final solve.
  FQ_ASSIGN_OR_RETURN(std::vector<double> beta, solve_ridge_backfit(design, w, r, settings.tolerance, column_weight,
                                                                    flat, std::nullopt, settings.pilot_passes));
  // A NaN gamma is not 0: the adaptive solve runs (and its penalties fall
  // back to `base`).
  if (settings.gamma != 0.0) {
    FQ_ASSIGN_OR_RETURN(const std::vector<double> penalty, guard_alloc("cell-refit penalty", [&] {
                          return Result<std::vector<double>>(
                              adaptive_penalties(design, beta, settings.base, settings.gamma));
                        }));
    // The final solve continues from the pilot's coefficients, with the adaptive penalties and up
    // to final_passes passes.
    FQ_ASSIGN_OR_RETURN(beta, solve_ridge_backfit(design, w, r, settings.tolerance, column_weight, penalty,
                                                  std::span<const double>(beta), settings.final_passes));
  }
  for (std::size_t s = 0; s < tables.size(); ++s) {
    engine::CorrectionTable& t = tables[s];
    const Design::Term& term = design.terms[s];
    const std::vector<std::uint32_t> k = group_counts(t, settings.coarse_width);
    std::vector<std::uint32_t> coord(t.shape.size(), 0);
    for (double& value : t.values) {
      // Each cell takes the coefficient of the coarse column its per-axis groups fall into, the
      // same mapping design_term applied to the rows.
      const std::uint64_t coarse = row_major(k, [&](std::size_t p) { return term.groups[p][coord[p]]; });
      value = beta[term.offset + coarse];
      // Odometer step, last axis fastest.
      for (std::size_t p = coord.size(); p-- > 0;) {
        // The coordinates step in row-major order, in step with the layout of values: shape {2, 3}
        // visits (0,0), (0,1), (0,2), (1,0) and so on.
        if (++coord[p] < t.shape[p]) break;
        coord[p] = 0;
      }
    }
  }
  return engine::CorrectionBank{std::move(tables)};
}

}  // namespace fq::cell_refit
