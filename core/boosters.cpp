/*
 * Checks a booster configuration before fitting. Each optional part is checked only when it is
 * present, and the ensemble settings only for the kind selected. The first rule that fails is
 * returned as an invalid_config error with its message. Checks run in this order: refit, outer
 * bagging, greedy selection, DART, then random_strength. That order decides which message a config
 * with several invalid settings gets.
 */
#include "core/boosters.h"

#include <cmath>

#include "core/format.h"

namespace fq {
namespace {

// Every value of `list` in order must pass `ok`, else the message of the
// first that does not.
template <class T, class Ok>
Status each_value(const std::vector<T>& list, const char* what, Ok ok) {
  // Stops at the first failing value and appends that value to `what`; e.g. a max_bin of 300 gives
  // "HpGrid max_bin must be in 2..=254, got 300".
  for (const T v : list) {
    if (!ok(v)) return fail(CoreError::invalid_config(fmt::cat("HpGrid ", what, v)));
  }
  return {};
}

// isfinite rules out NaN and both infinities before the sign test.
bool finite_nonnegative(float v) { return std::isfinite(v) && v >= 0.0f; }

Status validate_greedy(const GreedySelect& g) {
  if (g.library_size == 0) return fail(CoreError::invalid_config("GreedySelect library_size must be > 0"));
  if (g.selection_bags == 0) return fail(CoreError::invalid_config("GreedySelect selection_bags must be > 0"));
  // seed_top_n must lie in 1..library_size, and library_size is already known to be nonzero here.
  if (g.seed_top_n == 0 || g.seed_top_n > g.library_size) {
    return fail(CoreError::invalid_config("GreedySelect seed_top_n must be in 1..=library_size"));
  }
  const HpGrid& h = g.grid;
  if (h.max_bin.empty() || h.lambda.empty() || h.learning_rate.empty() || h.n_trees.empty() ||
      h.max_interaction_order.empty() || h.random_strength.empty()) {
    return fail(CoreError::invalid_config("HpGrid candidate lists must be non-empty"));
  }
  FQ_TRY(each_value(h.max_bin, "max_bin must be in 2..=254, got ", [](std::uint16_t v) { return v >= 2 && v <= 254; }));
  FQ_TRY(each_value(h.lambda, "lambda must be finite and >= 0, got ", finite_nonnegative));
  FQ_TRY(each_value(h.learning_rate, "learning_rate must be finite and > 0, got ",
                    [](float v) { return std::isfinite(v) && v > 0.0f; }));
  // n_trees is checked in its own loop, so its message does not carry the failing value.
  for (const std::uint32_t v : h.n_trees) {
    if (v == 0) return fail(CoreError::invalid_config("HpGrid n_trees must be > 0"));
  }
  FQ_TRY(each_value(h.max_interaction_order, "max_interaction_order must be in 1..=3, got ",
                    [](std::uint8_t v) { return v >= 1 && v <= 3; }));
  return each_value(h.random_strength, "random_strength must be finite and >= 0, got ", finite_nonnegative);
}

}  // namespace

Status BoosterConfig::validate() const {
  if (ridge_refit) {
    if (!std::isfinite(ridge_refit->l2) || ridge_refit->l2 < 0.0f) {
      return fail(CoreError::invalid_config(fmt::cat("refit l2 must be finite and >= 0, got ", ridge_refit->l2)));
    }
    if (ridge_refit->max_iter == 0) return fail(CoreError::invalid_config("refit max_iter must be > 0"));
    if (ridge_refit->every_k_trees && *ridge_refit->every_k_trees == 0) {
      return fail(CoreError::invalid_config("refit every_k_trees must be > 0 when set"));
    }
  }
  if (ensemble.kind == EnsembleSpec::Kind::OuterBag) {
    if (ensemble.n_bags == 0) return fail(CoreError::invalid_config("OuterBag n_bags must be > 0"));
    // The negated comparison also rejects NaN; any finite positive subsample passes.
    if (!std::isfinite(ensemble.bag_subsample) || !(ensemble.bag_subsample > 0.0f)) {
      return fail(CoreError::invalid_config("OuterBag bag_subsample must be finite and > 0"));
    }
    if (const auto& cr = ensemble.cell_refit) {
      if (!std::isfinite(cr->base) || !(cr->base > 0.0)) {
        return fail(CoreError::invalid_config("OuterBag cell_refit base must be finite and > 0"));
      }
      if (!std::isfinite(cr->gamma) || cr->gamma < 0.0) {
        return fail(CoreError::invalid_config("OuterBag cell_refit gamma must be finite and >= 0"));
      }
      // The cell refit needs an out-of-bag residual, and a single bag leaves none.
      if (ensemble.n_bags < 2) {
        return fail(CoreError::invalid_config("OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"));
      }
    }
  }
  if (ensemble.kind == EnsembleSpec::Kind::GreedySelect) FQ_TRY(validate_greedy(ensemble.greedy));
  if (dart) {
    // drop_rate must lie in [0, 1): e.g. 0 and 0.5 pass, while 1.0 fails.
    if (!std::isfinite(dart->drop_rate) || dart->drop_rate < 0.0f || !(dart->drop_rate < 1.0f)) {
      return fail(CoreError::invalid_config(fmt::cat("DART drop_rate must be finite and in [0, 1), got ", dart->drop_rate)));
    }
    // Any DART setting is rejected with any Nesterov mode other than Off, including
    // OnWithCorrection.
    if (nesterov != Nesterov::Off) {
      return fail(CoreError::invalid_config("DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline"));
    }
  }
  if (!std::isfinite(random_strength) || random_strength < 0.0f) {
    return fail(CoreError::invalid_config(fmt::cat("random_strength must be finite and >= 0, got ", random_strength)));
  }
  return {};
}

}  // namespace fq
