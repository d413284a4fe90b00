/*
 * Builds what a boosting run needs before its loop and the model it returns after. That covers the
 * row weights, the ascending list of candidate axes with their resolved monotone codes, the
 * learner settings that stay fixed for the run, and the final model. run_grow_params takes a
 * monotone code vector by value, the shape run_axes produces, and moves it into GrowParams.
 * Allocation failures come back as errors through guard_alloc.
 */
#include "core/engine/run_setup.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "core/format.h"

namespace fq::engine {

Result<std::span<const float>> run_weights(const std::optional<std::vector<float>>& given, std::size_t n,
                                           std::vector<float>& ones) {
  if (given) return std::span<const float>(*given);
  // Without given weights, `ones` is overwritten with n ones and the returned span views it, so
  // that vector must stay alive and unchanged while the weights are read.
  FQ_TRY(guard_alloc("unit weight", [&] { ones.assign(n, 1.0f); }));
  return std::span<const float>(ones);
}

Result<RunAxes> run_axes(const data::BinnedMatrix& matrix, const MonotoneMap& monotone) {
  const std::size_t n_axes = matrix.data.size();
  RunAxes out;
  FQ_ASSIGN_OR_RETURN(out.monotone, resolve_monotone(monotone, n_axes));
  // A map that constrains nothing is reduced to an empty vector, so the learner sees no
  // constraints rather than n codes of kMonotoneNone.
  if (std::all_of(out.monotone.begin(), out.monotone.end(), [](std::uint8_t c) { return c == kMonotoneNone; })) {
    out.monotone.clear();
  }
  // Axis ids are stored as uint32, so more columns than that type holds cannot be numbered.
  if (n_axes > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::internal("more than u32::MAX features"));
  }
  FQ_TRY(guard_alloc("candidate axes", [&] { out.axes.resize(n_axes); }));
  // Fills 0, 1, ..., n_axes - 1, so every axis is a candidate, in ascending order.
  std::iota(out.axes.begin(), out.axes.end(), 0u);
  return out;
}

GrowParams run_grow_params(const Config& config, const FitSpec& spec, std::optional<float> default_cap,
                           std::vector<std::uint8_t> monotone) {
  GrowParams p;
  // A float32 option reaches the learner widened to float64, the loss's
  // default cap included (Poisson's 0.7f arrives as 0.699999988079071).
  const std::optional<float> cap = config.max_delta_step ? config.max_delta_step : default_cap;
  if (cap) p.max_delta_step = static_cast<double>(*cap);
  p.table_budget_beta = static_cast<double>(spec.interaction.table_budget_beta);
  p.table_budget_cells = spec.interaction.table_budget_cells;
  p.lambda = static_cast<double>(config.lambda_);
  p.l1 = static_cast<double>(config.l1_leaf);
  p.min_split_gain = static_cast<double>(config.min_split_gain);
  p.seed = spec.seed;
  p.random_strength = static_cast<double>(config.booster.random_strength);
  p.monotone = std::move(monotone);
  p.floor = spec.floor;
  p.hist = config.hist_precision == HistPrecision::Quantized ? HistKind::Quantized : HistKind::Full;
  // Unit weights are flagged exactly when the spec carries no weight vector.
  p.unit_weights = !spec.weight.has_value();
  p.max_interaction_order = spec.interaction.max_order;
  p.interaction_groups = spec.interaction.groups;
  return p;
}

Model assemble_model(const data::BinnedMatrix& matrix, const loss::ObjectiveTag& objective, float f0,
                     std::vector<ScaledTree> trees, const cat::CatEncoderStore& encoders) {
  Model m;
  m.f0 = f0;
  m.trees = std::move(trees);
  m.grids = matrix.grids;
  m.provenance = matrix.provenance;
  m.link = objective.link;
  m.mode = ExactnessMode::exact();
  m.schema.feature_names.reserve(matrix.provenance.size());
  m.schema.feature_kinds.reserve(matrix.provenance.size());
  for (std::size_t j = 0; j < matrix.provenance.size(); ++j) {
    // Default names are positional: column 2 is named "f2".
    m.schema.feature_names.push_back(fmt::cat("f", j));
    m.schema.feature_kinds.push_back(matrix.provenance[j].kind);
  }
  m.schema.cat_encoders = encoders;
  m.schema.objective = objective;
  m.schema_version = kSchemaVersion;
  return m;
}

}  // namespace fq::engine
