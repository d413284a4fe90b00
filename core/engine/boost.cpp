#include "core/engine/boost.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "core/data/exposure.h"
#include "core/engine/early_stop.h"
#include "core/engine/grow.h"
#include "core/engine/grow_params.h"
#include "core/engine/leaf.h"
#include "core/engine/run_setup.h"
#include "core/engine/sample.h"
#include "core/engine/score.h"
#include "core/format.h"
#include "core/parallel.h"

namespace fq::engine {

Status validate_fit_spec(const FitSpec& spec) {
  const InteractionPolicy& ip = spec.interaction;
  if (ip.max_order < 1 || ip.max_order > 3) {
    return fail(CoreError::invalid_config(fmt::cat("interaction.max_order must be in 1..=3, got ", ip.max_order)));
  }
  if (ip.groups) {
    if (ip.groups->empty()) return fail(CoreError::invalid_config("interaction groups must be non-empty when set"));
    for (const std::vector<std::uint32_t>& group : *ip.groups) {
      if (group.empty() || group.size() > ip.max_order) {
        return fail(CoreError::invalid_config(
            fmt::cat("interaction group order must be in 1..=", ip.max_order, ", got ", group.size())));
      }
    }
  }
  if (!(std::isfinite(ip.table_budget_beta) && ip.table_budget_beta >= 0.0f)) {
    return fail(CoreError::invalid_config(
        fmt::cat("interaction.table_budget_beta must be finite and >= 0, got ", ip.table_budget_beta)));
  }
  if (ip.table_budget_cells == 0) return fail(CoreError::invalid_config("interaction.table_budget_cells must be > 0"));
  FQ_TRY(spec.floor.validate());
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
  if (spec.weight && spec.weight->size() != n) {
    return fail(CoreError::shape_mismatch(fmt::cat("weight len ", spec.weight->size(), " != n_rows ", n)));
  }
  if (spec.exposure && spec.exposure->size() != n) {
    return fail(CoreError::shape_mismatch(fmt::cat("exposure len ", spec.exposure->size(), " != n_rows ", n)));
  }
  return {};
}

namespace {

// The options whose fitting behaviour this build does not carry yet, each
// with the text naming it, checked in this order.
struct Unsupported {
  const char* what;
  bool (*set)(const Config&);
};

constexpr Unsupported kUnsupported[] = {
    // A drop rate of 0 drops nothing and behaves exactly as DART off.
    {"dart_drop_rate (DART)", [](const Config& c) { return c.booster.dart && c.booster.dart->drop_rate > 0.0f; }},
    {"nesterov (AGBM momentum)", [](const Config& c) { return c.booster.nesterov != Nesterov::Off; }},
    {"leaf_refine_steps > 0 (leaf refinement)", [](const Config& c) { return c.leaf_refine_steps > 0; }},
    {"ridge_refit_l2 (fully corrective ridge refit)", [](const Config& c) { return c.booster.ridge_refit.has_value(); }},
    {"n_bags > 0 (outer bagging and cell refit)",
     [](const Config& c) { return c.booster.ensemble.kind == EnsembleSpec::Kind::OuterBag; }},
    {"the GreedySelect ensemble mode",
     [](const Config& c) { return c.booster.ensemble.kind == EnsembleSpec::Kind::GreedySelect; }},
    {"hist_precision 'quantized' (quantized histograms)",
     [](const Config& c) { return c.hist_precision != HistPrecision::Full; }},
};

// The input checks of every fit, then the refusal of what it cannot honour:
// run once per fit, by whichever mode runs it.
Status check_fit_inputs(const Config& config, const data::BinnedMatrix& matrix, std::size_t n_y,
                        const FitSpec& spec) {
  FQ_TRY(validate_ensemble_fit_inputs(config, matrix, n_y, spec));
  FQ_TRY(refuse_unsupported_options(config));
  // Without rows every loss would fail on its weights; say what is wrong.
  if (matrix.n_rows == 0) return fail(CoreError::invalid_input("the training data has no rows: a fit needs at least one"));
  return {};
}

}  // namespace

Status refuse_unsupported_options(const Config& config) {
  for (const Unsupported& u : kUnsupported) {
    if (u.set(config)) return fail(CoreError::invalid_config(fmt::cat(u.what, " is not yet supported by this build")));
  }
  return {};
}

double learning_rate_at(float learning_rate, float learning_rate_decay, std::uint32_t round) {
  return static_cast<double>(learning_rate) /
         (static_cast<double>(round) * static_cast<double>(learning_rate_decay) + 1.0);
}

Result<Model> fit_single(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                         const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  FQ_TRY(check_fit_inputs(config, matrix, y.size(), spec));
  const loss::Loss& loss = *spec.loss;
  const std::size_t n = matrix.n_rows;

  std::vector<float> unit_weight;
  FQ_ASSIGN_OR_RETURN(const std::span<const float> weight, run_weights(spec.weight, n, unit_weight));

  std::optional<std::vector<float>> offset;
  if (spec.exposure) {
    FQ_ASSIGN_OR_RETURN(offset, data::compute_offset(*spec.exposure, n));
  }
  std::optional<std::span<const float>> offset_view;
  if (offset) offset_view = std::span<const float>(*offset);

  FQ_ASSIGN_OR_RETURN(const double init, loss.init_score(y, weight, offset_view));
  const auto f0 = static_cast<float>(init);
  std::vector<float> raw;
  FQ_TRY(guard_alloc("raw", [&] { raw.assign(n, f0); }));
  if (offset) {
    for (std::size_t i = 0; i < n; ++i) raw[i] += (*offset)[i];
  }

  FQ_ASSIGN_OR_RETURN(RunAxes run, run_axes(matrix, spec.monotone));
  const std::vector<std::uint32_t>& axes = run.axes;
  FQ_ASSIGN_OR_RETURN(const RowSplit rows,
                      carve_validation_rows(static_cast<std::uint32_t>(n), config.validation_fraction, spec.seed));
  const std::span<const std::uint32_t> train = rows.train;

  GrowParams params = run_grow_params(config, spec, loss.max_delta_step(), std::move(run.monotone));
  std::optional<EarlyStopping> stopper;
  if (rows.validation) {
    FQ_ASSIGN_OR_RETURN(const double initial, deviance_for_rows(loss, y, raw, weight, *rows.validation));
    stopper.emplace(initial, config.early_stopping_rounds);
  }
  std::optional<MvsSetting> mvs;
  if (config.mvs_rate) mvs = MvsSetting{*config.mvs_rate, config.mvs_min_rows};

  loss::GradHess gh;
  std::vector<ScaledTree> trees;
  for (std::uint32_t r = 0; r < config.n_trees; ++r) {
    // Squared error's hessian is the weight: only g changes after round 0.
    if (r == 0 || loss.hessian_depends_on_raw()) {
      FQ_TRY(loss.grad_hess(y, raw, weight, gh));
    } else {
      FQ_TRY(loss.fill_grad_reusing_hessian(y, raw, weight, gh));
    }
    FQ_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> sample, sample_rows(mvs, gh, spec.seed, r, train));
    FQ_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> offered, sample_axes(axes, spec.seed, r, config.colsample_bytree));
    params.eta = learning_rate_at(config.learning_rate, config.learning_rate_decay, r);
    params.round = r;
    FQ_ASSIGN_OR_RETURN(std::optional<GrownTree> grown,
                        grow_oblivious_tree_with_leaf_map(matrix, gh, weight, sample, offered, params));
    const bool every_row = sample.size() == train.size();
    IterationReport report{r, trees.size(), std::nullopt};
    if (!grown) {
      // No split on everything the fit has: boosting is over. A sample
      // that found none says nothing of the next iteration's.
      if (every_row && offered.size() == axes.size()) break;
      if (spec.on_iteration) FQ_TRY(spec.on_iteration(report));
      continue;
    }
    if (!every_row) {
      FQ_TRY(refit_tree_leaves(matrix, gh, train, grown->tree, params));
      FQ_TRY(update_raw(matrix, grown->tree, grown->leaf_map, false, raw));
    } else if (rows.validation) {
      FQ_TRY(update_raw_split(matrix, grown->tree, grown->leaf_map, train, *rows.validation, raw));
    } else {
      FQ_TRY(update_raw(matrix, grown->tree, grown->leaf_map, true, raw));
    }
    FQ_TRY(guard_alloc("ensemble", [&] { trees.push_back(ScaledTree{1.0f, std::move(grown->tree)}); }));
    report.n_trees = trees.size();
    bool stop = false;
    if (stopper) {
      FQ_ASSIGN_OR_RETURN(const double d, deviance_for_rows(loss, y, raw, weight, *rows.validation));
      report.validation_deviance = d;
      stop = stopper->after_iteration(d, trees.size()) == EarlyStopping::Verdict::Stop;
    }
    if (spec.on_iteration) FQ_TRY(spec.on_iteration(report));
    if (stop) break;
  }
  if (stopper && stopper->best_trees() < trees.size()) {
    trees.resize(stopper->best_trees());
    FQ_TRY(raw_from_tree_alphas(matrix, f0, offset_view, trees, raw));
  }

  float base = f0;
  if (config.reanchor) {
    FQ_ASSIGN_OR_RETURN(const double delta, reanchor_delta(loss.link(), y, weight, raw));
    FQ_ASSIGN_OR_RETURN(base, reanchored_base(f0, delta));
  }
  return assemble_model(matrix, loss.objective_tag(), base, std::move(trees), encoders);
}

Result<Model> fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                  const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  if (config.booster.ensemble.kind == EnsembleSpec::Kind::Single) return fit_single(config, matrix, y, spec, encoders);
  FQ_TRY(check_fit_inputs(config, matrix, y.size(), spec));
  return fail(CoreError::internal("ensemble mode escaped"));
}

Result<Model> Booster::fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                           const FitSpec& spec) {
  return fit_train(config, matrix, y, spec, cat::CatEncoderStore{});
}

Result<Model> Booster::fit_train(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                                 const FitSpec& spec, cat::CatEncoderStore encoders) {
  FQ_ASSIGN_OR_RETURN(Model model, engine::fit(config, matrix, y, spec, encoders));
  FQ_TRY(model.validate());
  return model;
}

}  // namespace fq::engine
