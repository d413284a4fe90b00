/*
 * Builds one weight list per merged axis, each summing to 1. Every list starts uniform at 1/K.
 * Under ProductMarginals, each cell also gets laplace times the share of reference rows whose bin
 * maps to it, and then the list is divided by its sum. `WeightCache::of` returns a feature's list
 * by raw index.
 */
#include "core/explain/weights.h"

#include <cmath>

#include "core/format.h"

namespace fq::explain {

Result<const std::vector<double>*> WeightCache::of(std::uint32_t raw) const {
  if (raw >= w.size()) return fail(CoreError::internal(fmt::cat("weight cache missing raw feature ", raw)));
  return &w[raw];
}

Result<WeightCache> build_weights(const data::BinnedMatrix& matrix, const MergedGrids& grids,
                                  const RefMeasure& measure) {
  if (measure.tag == RefMeasure::Tag::Joint)
    return fail(CoreError::invalid_config("Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/Uniform"));
  const bool marginals = measure.tag == RefMeasure::Tag::ProductMarginals;
  if (marginals && !(std::isfinite(measure.laplace) && measure.laplace > 0.0f))
    return fail(CoreError::invalid_config("ProductMarginals laplace must be finite and > 0"));

  WeightCache cache;
  cache.measure = measure;
  cache.w.reserve(grids.axes.size());
  // With no rows the count term is zero, so every axis keeps its uniform weights.
  const double inv_rows = matrix.n_rows == 0 ? 0.0 : 1.0 / static_cast<double>(matrix.n_rows);
  const double laplace = static_cast<double>(measure.laplace);
  for (const MergedAxis& axis : grids.axes) {
    const std::size_t k = axis.n_cells();
    const double uniform = 1.0 / static_cast<double>(k);
    std::vector<double> w(k, uniform);
    if (marginals) {
      if (axis.model_axis >= matrix.data.size())
        return fail(CoreError::shape_mismatch(
            fmt::cat("serve matrix missing column ", axis.model_axis, " for weights")));
      const std::vector<std::uint32_t> cell_of_bin = axis.bin_to_cell_table();
      std::vector<std::uint64_t> count(k, 0);
      for (std::uint8_t b : matrix.data[axis.model_axis]) {
        // A bin past the lookup table goes to `model_bin_to_cell` so that its error is the one
        // returned.
        if (b >= cell_of_bin.size()) {
          FQ_TRY(axis.model_bin_to_cell(b));  // reports the out-of-grid bin
        }
        ++count[cell_of_bin[b]];
      }
      // K=2, laplace 1, 3 of 4 rows in cell 0: 1.25 and 0.75, summing to 2, normalised to 0.625
      // and 0.375.
      for (std::size_t c = 0; c < k; ++c) w[c] = static_cast<double>(count[c]) * inv_rows * laplace + uniform;
    }
    double sum = 0.0;
    for (double v : w) sum += v;
    // Written as a negated comparison so that a NaN sum also fails.
    if (!(sum > 0.0)) return fail(CoreError::internal("reference-measure axis weights summed to zero"));
    for (double& v : w) v = v / sum;
    cache.w.push_back(std::move(w));
  }
  return cache;
}

}  // namespace fq::explain
