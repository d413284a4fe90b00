/*
 * Averages several exact models that share their axes into one model. Each member is checked in
 * turn: its weight must be finite and non-negative, its mode exact, its structure the same as
 * member 0's, and its own validate must pass. The output's trees are the members' trees in member
 * order, with each alpha multiplied by the member weight in double and rounded to float. The
 * output's f0 is the weighted sum of the members' f0. After the weights are checked to sum to 1,
 * member 0's grids, schema and metadata are copied and the result is validated.
 */
#include "core/engine/soup.h"

#include <cmath>
#include <limits>

#include "core/format.h"

namespace fq::engine {
namespace {

// Objectives match when the loss matches and the Tweedie rho is either absent in both or equal in
// both.
bool same_structure(const Model& a, const Model& b) {
  if (a.grids.size() != b.grids.size()) return false;
  for (std::size_t j = 0; j < a.grids.size(); ++j) {
    if (!data::same_grid(a.grids[j], b.grids[j])) return false;
  }
  const loss::ObjectiveTag& oa = a.schema.objective;
  const loss::ObjectiveTag& ob = b.schema.objective;
  return a.provenance == b.provenance && a.link == b.link && oa.loss == ob.loss &&
         oa.tweedie_rho.has_value() == ob.tweedie_rho.has_value() &&
         (!oa.tweedie_rho || *oa.tweedie_rho == *ob.tweedie_rho) && a.schema_version == b.schema_version;
}

// Guards the float casts: a finite double beyond float's largest magnitude, such as 1e39, would
// become infinity.
bool representable_f32(double v) {
  return std::isfinite(v) && std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
}

}  // namespace

Result<Model> soup_models(const std::vector<WeightedModel>& members) {
  if (members.empty()) return fail(CoreError::invalid_config("model soup requires at least one member"));
  const Model& first = members.front().model;
  for (std::size_t k = 0; k < members.size(); ++k) {
    const WeightedModel& m = members[k];
    if (!std::isfinite(m.weight) || m.weight < 0.0) {
      return fail(CoreError::invalid_config(fmt::cat("model soup member ", k, " alpha must be finite and >= 0")));
    }
    if (!m.model.mode.is_exact()) return fail(CoreError::exactness("model soup accepts only Exact members"));
    if (!same_structure(first, m.model)) {
      return fail(CoreError::shape_mismatch(
          "model soup members must share grids, provenance, link, objective, and schema version"));
    }
    FQ_TRY(m.model.validate());
  }
  Model out;
  double weight_sum = 0.0;
  double intercept = 0.0;
  FQ_TRY(guard_alloc("model soup tree", [&]() -> Status {
    for (const WeightedModel& m : members) {
      weight_sum += m.weight;
      for (const ScaledTree& st : m.model.trees) {
        const double alpha = static_cast<double>(st.alpha) * m.weight;
        // A zero product drops the tree. For example, a member with weight 0 adds no trees and
        // nothing to the intercept.
        if (alpha == 0.0) continue;
        if (!representable_f32(alpha)) {
          return fail(CoreError::invalid_input("model soup tree alpha is not representable as f32"));
        }
        out.trees.push_back(ScaledTree{static_cast<float>(alpha), st.tree});
      }
    }
    return {};
  }));
  for (const WeightedModel& m : members) intercept += m.weight * static_cast<double>(m.model.f0);
  // The sum is checked only after the trees are collected, so an alpha error is reported first.
  // Weights 0.5 and 0.4 sum to 0.9 and fail here.
  if (std::fabs(weight_sum - 1.0) > 1e-6) {
    return fail(CoreError::invalid_config(fmt::cat("model soup alphas must sum to 1.0, got ", weight_sum)));
  }
  if (!representable_f32(intercept)) {
    return fail(CoreError::invalid_input("model soup intercept is not representable as f32"));
  }
  out.f0 = static_cast<float>(intercept);
  FQ_TRY(guard_alloc("model soup tree", [&] {
    out.grids = first.grids;
    out.provenance = first.provenance;
    out.schema = first.schema;
  }));
  out.link = first.link;
  // Every member passed the exactness check, so the soup is marked exact.
  out.mode = ExactnessMode::exact();
  out.schema_version = first.schema_version;
  FQ_TRY(out.validate());
  return out;
}

}  // namespace fq::engine
