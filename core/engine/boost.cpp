/*
 * Validates fit inputs and routes a fit to the single run or to one of two ensemble modes. The
 * public Booster entries wrap that dispatch. The first supplies an empty encoder store. The second
 * returns a model only after Model::validate passes.
 */
#include "core/engine/boost.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "core/engine/greedy.h"
#include "core/engine/outer_bag.h"
#include "core/format.h"

namespace fq::engine {

Status validate_fit_spec(const FitSpec& spec) {
  const InteractionPolicy& ip = spec.interaction;
  // Orders above 3 are refused, as are orders below 1.
  if (ip.max_order < 1 || ip.max_order > 3) {
    return fail(CoreError::invalid_config(fmt::cat("interaction.max_order must be in 1..=3, got ", ip.max_order)));
  }
  // A group list that is set but empty is refused; leaving it unset is what allows any
  // combination.
  if (ip.groups) {
    if (ip.groups->empty()) return fail(CoreError::invalid_config("interaction groups must be non-empty when set"));
    for (const std::vector<std::uint32_t>& group : *ip.groups) {
      // Each group holds 1 to max_order ids: with max_order 2, a group of three ids fails.
      if (group.empty() || group.size() > ip.max_order) {
        return fail(CoreError::invalid_config(
            fmt::cat("interaction group order must be in 1..=", ip.max_order, ", got ", group.size())));
      }
    }
  }
  // Written as a negated test so that a NaN beta fails too.
  if (!(std::isfinite(ip.table_budget_beta) && ip.table_budget_beta >= 0.0f)) {
    return fail(CoreError::invalid_config(
        fmt::cat("interaction.table_budget_beta must be finite and >= 0, got ", ip.table_budget_beta)));
  }
  if (ip.table_budget_cells == 0) return fail(CoreError::invalid_config("interaction.table_budget_cells must be > 0"));
  FQ_TRY(spec.floor.validate());
  // The fit record must carry a loss object even for a mode that does not use it.
  if (!spec.loss) return fail(CoreError::internal("fit spec without a loss"));
  return {};
}

Status validate_ensemble_fit_inputs(const Config& config, const data::BinnedMatrix& matrix, std::size_t n_y,
                                    const FitSpec& spec) {
  FQ_TRY(config.validate());
  FQ_TRY(validate_fit_spec(spec));
  FQ_TRY(data::validate_binned_matrix(matrix));
  const std::uint32_t n = matrix.n_rows;
  if (n_y != n) return fail(CoreError::shape_mismatch(fmt::cat("y len ", n_y, " != n_rows ", n)));
  // Weight and exposure are optional; a length check runs only for the one that is present.
  if (spec.weight && spec.weight->size() != n) {
    return fail(CoreError::shape_mismatch(fmt::cat("weight len ", spec.weight->size(), " != n_rows ", n)));
  }
  if (spec.exposure && spec.exposure->size() != n) {
    return fail(CoreError::shape_mismatch(fmt::cat("exposure len ", spec.exposure->size(), " != n_rows ", n)));
  }
  return {};
}

Status check_fit_inputs(const Config& config, const data::BinnedMatrix& matrix, std::size_t n_y,
                        const FitSpec& spec) {
  // This shared check runs first, so the row test below only applies to inputs that passed it.
  FQ_TRY(validate_ensemble_fit_inputs(config, matrix, n_y, spec));
  // Without rows every loss would fail on its weights; say what is wrong.
  if (matrix.n_rows == 0) return fail(CoreError::invalid_input("the training data has no rows: a fit needs at least one"));
  return {};
}

// Example: learning rate 0.1, decay 0.5 and round 2 give 0.1 / (2 * 0.5 + 1) = 0.05. A decay of 0
// keeps the rate constant.
double learning_rate_at(float learning_rate, float learning_rate_decay, std::uint32_t round) {
  return static_cast<double>(learning_rate) /
         (static_cast<double>(round) * static_cast<double>(learning_rate_decay) + 1.0);
}

Result<Model> fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                  const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  // The ensemble modes are validated here before they start. The single path is handed over
  // without this check.
  switch (config.booster.ensemble.kind) {
    case EnsembleSpec::Kind::Single:
      return fit_single(config, matrix, y, spec, encoders);
    case EnsembleSpec::Kind::OuterBag:
      FQ_TRY(validate_ensemble_fit_inputs(config, matrix, y.size(), spec));
      return fit_outer_bag(config, matrix, y, spec, encoders);
    case EnsembleSpec::Kind::GreedySelect:
      FQ_TRY(validate_ensemble_fit_inputs(config, matrix, y.size(), spec));
      return fit_greedy_select(config, matrix, y, spec, encoders);
  }
  // Reached only for a mode value outside the listed enumerators.
  return fail(CoreError::internal("ensemble mode escaped"));
}

Result<Model> Booster::fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                           const FitSpec& spec) {
  return fit_train(config, matrix, y, spec, cat::CatEncoderStore{});
}

Result<Model> Booster::fit_train(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                                 const FitSpec& spec, cat::CatEncoderStore encoders) {
  FQ_ASSIGN_OR_RETURN(Model model, engine::fit(config, matrix, y, spec, encoders));
  // An error from validation is returned in place of the fitted model.
  FQ_TRY(model.validate());
  return model;
}

}  // namespace fq::engine
