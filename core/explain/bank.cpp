/*
 * Answers queries on a built bank for one point, given as a merged cell per raw feature.
 * `EffectTable::eval` reads one effect's value at that point. `score`, `shap` and `sobol` each
 * walk the effect tables first and then the factored triples. `score` and `shap` call `eval` on
 * each effect. `sobol` uses only the stored variances.
 */
#include "core/explain/bank.h"

#include <algorithm>

#include "core/format.h"
#include "core/total_order.h"

namespace fq::explain {

// Coordinate p is the point's cell for the feature of axis p, so at most three axes fit the fixed
// array. A cell past its axis extent fails before indexing.
Result<double> EffectTable::eval(std::span<const std::uint32_t> x_cells) const {
  std::array<std::uint32_t, 3> coord{};
  const std::size_t n = axes.size();
  if (n > 3) return fail(CoreError::internal("effect-table coordinate out of range"));
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t raw = axes[p].raw;
    if (raw >= x_cells.size())
      return fail(CoreError::shape_mismatch(fmt::cat("x_cells missing raw feature ", raw, " for table eval")));
    coord[p] = x_cells[raw];
    if (p < values.shape().size() && coord[p] >= values.shape()[p]) {
      return fail(cell_outside_axis(coord[p], raw, values.shape()[p]));
    }
  }
  const auto index = flat_index(values.shape(), std::span<const std::uint32_t>(coord.data(), n));
  if (!index) return fail(CoreError::internal("effect-table coordinate out of range"));
  if (const std::vector<double>* d = values.dense()) {
    if (*index >= d->size()) return fail(CoreError::internal("effect-table coordinate out of range"));
    return (*d)[*index];
  }
  return values.value_at_flat(*index);
}

// Starts from f0 and adds each effect in list order, stopping at the first failing evaluation.
Result<double> TableBank::score(std::span<const std::uint32_t> x_cells) const {
  double acc = f0;
  for (const EffectTable& t : tables) {
    FQ_ASSIGN_OR_RETURN(const double v, t.eval(x_cells));
    acc = acc + v;
  }
  for (const FactoredTriple& t : factored) {
    FQ_ASSIGN_OR_RETURN(const double v, t.eval(x_cells));
    acc = acc + v;
  }
  return acc;
}

namespace {

Status share_equally(std::vector<double>& phi, const FeatureSet& fs, double v) {
  const double k = static_cast<double>(fs.ids.size());
  for (std::uint32_t raw : fs.ids) {
    if (raw >= phi.size()) return fail(CoreError::internal("shap raw index escaped phi"));
    phi[raw] += v / k;
  }
  return {};
}

}  // namespace

Result<std::vector<double>> TableBank::shap(std::span<const std::uint32_t> x_cells) const {
  // One slot per raw feature, sized by the merged grids.
  std::vector<double> phi(grids.size(), 0.0);
  for (const EffectTable& t : tables) {
    FQ_ASSIGN_OR_RETURN(const double v, t.eval(x_cells));
    FQ_TRY(share_equally(phi, t.features, v));
  }
  for (const FactoredTriple& t : factored) {
    FQ_ASSIGN_OR_RETURN(const double v, t.eval(x_cells));
    FQ_TRY(share_equally(phi, t.features, v));
  }
  return phi;
}

std::vector<std::pair<FeatureSet, double>> TableBank::sobol() const {
  double total = 0.0;
  for (const EffectTable& t : tables) total += t.variance;
  for (const FactoredTriple& t : factored) total += t.variance;
  // When the total variance is zero or less, every share is 0, so no division by a non-positive
  // total happens.
  const bool positive = total > 0.0;
  std::vector<std::pair<FeatureSet, double>> out;
  out.reserve(tables.size() + factored.size());
  for (const EffectTable& t : tables) out.emplace_back(t.features, positive ? t.variance / total : 0.0);
  for (const FactoredTriple& t : factored) out.emplace_back(t.features, positive ? t.variance / total : 0.0);
  // Largest share first. Equal keys keep ascending feature-set order. For example, variances 2, 1,
  // 1 give shares 0.5, 0.25, 0.25.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto ka = total_order_key(a.second);
    const auto kb = total_order_key(b.second);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  });
  return out;
}

}  // namespace fq::explain
