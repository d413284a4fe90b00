// One boosting run (`fit_single`): the loop of the driver and every option
// that acts inside it.
//
//   checks -> weights, offsets, f0 -> monotone codes, axes -> validation rows
//   -> per iteration: tree weights (DART mask, or Nesterov momentum)
//                     -> gradients at the gradient raw -> row and axis sample
//                     -> grow -> leaf refit (sampled) -> leaf refinement
//                     -> add the tree (DART rescaling or the raw update)
//                     -> ridge refit every k trees -> Nesterov's correction tree
//                     -> early stopping
//   -> truncation to the best count -> final ridge refit -> reanchoring
//   -> the model
//
// The run owns its working state (raw scores, gradients, rows) and reuses it
// across iterations; nothing outlives the call.
#include <algorithm>
#include <cmath>

#include "core/data/exposure.h"
#include "core/engine/anchor.h"
#include "core/engine/boost.h"
#include "core/engine/early_stop.h"
#include "core/engine/grow.h"
#include "core/engine/grow_params.h"
#include "core/engine/leaf.h"
#include "core/engine/leaf_refine.h"
#include "core/engine/profile.h"
#include "core/engine/ridge_refit.h"
#include "core/engine/run_setup.h"
#include "core/engine/sample.h"
#include "core/engine/tree_weights.h"
#include "core/format.h"

namespace fq::engine {
namespace {

// The state of one run and the steps of its loop.
class SingleRun {
 public:
  SingleRun(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec)
      : config_(config), matrix_(matrix), y_(y), spec_(spec), loss_(*spec.loss) {}

  Result<Model> run(const cat::CatEncoderStore& encoders);

 private:
  bool dart_on() const { return config_.booster.dart && config_.booster.dart->drop_rate > 0.0f; }
  bool nesterov_on() const { return config_.booster.nesterov != Nesterov::Off; }
  // Alphas or leaves of kept trees can change after the best iteration:
  // truncation must then restore the best ensemble, not cut the later one.
  bool ensemble_changes_later() const {
    return dart_on() || nesterov_on() || (config_.booster.ridge_refit && config_.booster.ridge_refit->every_k_trees);
  }

  Status prepare();
  // One iteration; false when boosting is over.
  Result<bool> iterate(std::uint32_t r);
  // A grown tree, and whether every training row grew it (its leaf map
  // then covers the training rows).
  struct Grown {
    GrownTree grown;
    bool every_row = false;
  };
  // Grows, refits and refines one tree on the gradients at `grad_raw`;
  // nothing when no split was found on the rows and axes offered.
  Result<std::optional<Grown>> grow(std::uint32_t r, std::span<const float> grad_raw, bool full_grad,
                                    std::span<const std::uint32_t> offered, bool& offered_everything);
  Status add_incrementally(Grown& g);
  Status refit_if_due();
  Status rebuild_raw() { return raw_from_tree_alphas(matrix_, f0_, offset_view_, trees_, raw_); }
  Status refit() {
    const RidgeRefit& rr = *config_.booster.ridge_refit;
    FQ_TRY(fully_corrective_refit(rr.l2, rr.max_iter, loss_, y_, weight_, offset_view_, f0_, matrix_,
                                  params_.monotone, trees_, raw_));
    last_refit_ = trees_.size();
    return {};
  }

  const Config& config_;
  const data::BinnedMatrix& matrix_;
  std::span<const float> y_;
  const FitSpec& spec_;
  const loss::Loss& loss_;

  std::vector<float> unit_weight_;
  std::span<const float> weight_;
  std::optional<std::vector<float>> offset_;
  std::optional<std::span<const float>> offset_view_;
  float f0_ = 0.0f;
  std::vector<float> raw_;
  std::vector<std::uint32_t> axes_;
  RowSplit rows_;
  GrowParams params_;
  std::optional<MvsSetting> mvs_;
  std::optional<EarlyStopping> stopper_;

  loss::GradHess gh_;
  std::vector<ScaledTree> trees_;
  std::vector<ScaledTree> best_trees_;  // the ensemble at the best deviance, when it may change later
  std::vector<float> previous_alphas_;  // Nesterov
  std::size_t last_refit_ = 0;
};

Status SingleRun::prepare() {
  const std::size_t n = matrix_.n_rows;
  FQ_ASSIGN_OR_RETURN(weight_, run_weights(spec_.weight, n, unit_weight_));
  if (spec_.exposure) {
    FQ_ASSIGN_OR_RETURN(offset_, data::compute_offset(*spec_.exposure, n));
    offset_view_ = std::span<const float>(*offset_);
  }
  FQ_ASSIGN_OR_RETURN(const double init, loss_.init_score(y_, weight_, offset_view_));
  f0_ = static_cast<float>(init);
  FQ_TRY(guard_alloc("raw", [&] { raw_.assign(n, f0_); }));
  if (offset_) {
    for (std::size_t i = 0; i < n; ++i) raw_[i] += (*offset_)[i];
  }
  FQ_ASSIGN_OR_RETURN(RunAxes run, run_axes(matrix_, spec_.monotone));
  axes_ = std::move(run.axes);
  FQ_ASSIGN_OR_RETURN(rows_, carve_validation_rows(static_cast<std::uint32_t>(n), config_.validation_fraction,
                                                   spec_.seed));
  params_ = run_grow_params(config_, spec_, loss_.max_delta_step(), std::move(run.monotone));
  if (rows_.validation) {
    FQ_ASSIGN_OR_RETURN(const double initial, deviance_for_rows(loss_, y_, raw_, weight_, *rows_.validation));
    stopper_.emplace(initial, config_.early_stopping_rounds);
  }
  if (config_.mvs_rate) mvs_ = MvsSetting{*config_.mvs_rate, config_.mvs_min_rows};
  prof::reset();
  return {};
}

Result<std::optional<SingleRun::Grown>> SingleRun::grow(std::uint32_t r, std::span<const float> grad_raw,
                                                        bool full_grad, std::span<const std::uint32_t> offered,
                                                        bool& offered_everything) {
  // Squared error's hessian is the weight: only g changes after round 0.
  FQ_TRY(prof::timed("grad_hess", [&] {
    return full_grad || loss_.hessian_depends_on_raw() ? loss_.grad_hess(y_, grad_raw, weight_, gh_)
                                                      : loss_.fill_grad_reusing_hessian(y_, grad_raw, weight_, gh_);
  }));
  const std::span<const std::uint32_t> train = rows_.train;
  FQ_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> sample, sample_rows(mvs_, gh_, spec_.seed, r, train));
  params_.eta = learning_rate_at(config_.learning_rate, config_.learning_rate_decay, r);
  params_.round = r;
  FQ_ASSIGN_OR_RETURN(std::optional<GrownTree> grown, prof::timed("grow_tree", [&] {
                        return grow_oblivious_tree_with_leaf_map(matrix_, gh_, weight_, sample, offered, params_);
                      }));
  const bool every_row = sample.size() == train.size();
  offered_everything = every_row && offered.size() == axes_.size();
  if (!grown) return std::optional<Grown>();
  if (!every_row) FQ_TRY(refit_tree_leaves(matrix_, gh_, train, grown->tree, params_));
  // Timed even when off, as the phase of every iteration.
  FQ_TRY(prof::timed("leaf_refine", [&]() -> Status {
    if (config_.leaf_refine_steps == 0) return {};
    // The learner's leaf of every training row is known only when every
    // training row grew the tree.
    std::optional<std::span<const std::uint8_t>> leaf_map;
    if (every_row) leaf_map = std::span<const std::uint8_t>(grown->leaf_map);
    return refine_tree_leaves_after_grow(config_.leaf_refine_steps, config_.leaf_refine_backtracks, loss_, y_,
                                         weight_, grad_raw, matrix_, train, params_.monotone, grown->tree,
                                         LeafParams::from(params_), leaf_map);
  }));
  return std::optional<Grown>(Grown{std::move(*grown), every_row});
}

Status SingleRun::add_incrementally(Grown& g) {
  GrownTree& grown = g.grown;
  FQ_TRY(prof::timed("update_raw", [&] {
    if (!g.every_row) return update_raw(matrix_, grown.tree, grown.leaf_map, false, raw_);
    if (rows_.validation) {
      return update_raw_split(matrix_, grown.tree, grown.leaf_map, rows_.train, *rows_.validation, raw_);
    }
    return update_raw(matrix_, grown.tree, grown.leaf_map, true, raw_);
  }));
  return guard_alloc("ensemble", [&] { trees_.push_back(ScaledTree{1.0f, std::move(grown.tree)}); });
}

Status SingleRun::refit_if_due() {
  const auto& rr = config_.booster.ridge_refit;
  if (!rr || !rr->every_k_trees || trees_.empty() || trees_.size() % *rr->every_k_trees != 0) return {};
  return refit();
}

Result<bool> SingleRun::iterate(std::uint32_t r) {
  // a. Tree weights: the DART mask, or Nesterov's extrapolated alphas.
  std::vector<std::uint8_t> mask;
  std::vector<float> current;
  if (nesterov_on()) {
    FQ_ASSIGN_OR_RETURN(current, collect_tree_alphas(trees_));
    FQ_ASSIGN_OR_RETURN(const std::vector<float> combined,
                        combine_alphas(current, previous_alphas_, nesterov_momentum(r)));
    FQ_TRY(set_tree_alphas(trees_, combined));
    FQ_TRY(rebuild_raw());
  } else if (dart_on()) {
    FQ_ASSIGN_OR_RETURN(mask, dart_drop_mask(config_.booster.dart->drop_rate, spec_.seed, r, trees_.size()));
  }
  // b. The gradient raw: without the dropped trees when any is dropped.
  std::vector<float> without_dropped;
  std::span<const float> grad_raw = raw_;
  if (std::find(mask.begin(), mask.end(), std::uint8_t{1}) != mask.end()) {
    FQ_ASSIGN_OR_RETURN(without_dropped, raw_minus_dropped(raw_, matrix_, trees_, mask));
    grad_raw = without_dropped;
  }
  // c-i. Gradients, samples, growth, leaf refit and refinement.
  FQ_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> offered,
                      sample_axes(axes_, spec_.seed, r, config_.colsample_bytree));
  bool offered_everything = false;
  FQ_ASSIGN_OR_RETURN(std::optional<Grown> grown, grow(r, grad_raw, r == 0, offered, offered_everything));
  IterationReport report{r, trees_.size(), std::nullopt};
  if (!grown) {
    if (nesterov_on()) {
      FQ_TRY(set_tree_alphas(trees_, current));
      FQ_TRY(rebuild_raw());
      previous_alphas_ = std::move(current);
    }
    // No split on everything the fit has: boosting is over. A sample that
    // found none says nothing of the next iteration's.
    if (offered_everything) return false;
    if (spec_.on_iteration) FQ_TRY(spec_.on_iteration(report));
    return true;
  }
  // j. Adding the tree.
  if (dart_on()) {
    FQ_ASSIGN_OR_RETURN(const float alpha, apply_dart_normalization(trees_, mask, config_.booster.dart->normalize));
    FQ_TRY(guard_alloc("ensemble", [&] { trees_.push_back(ScaledTree{alpha, std::move(grown->grown.tree)}); }));
    FQ_TRY(rebuild_raw());
  } else {
    FQ_TRY(add_incrementally(*grown));
  }
  // k. The ridge refit every k trees.
  FQ_TRY(refit_if_due());
  // l. Nesterov's correction tree: a second tree on full gradients at the
  // current raw, in the same iteration.
  if (config_.booster.nesterov == Nesterov::OnWithCorrection) {
    bool unused = false;
    FQ_ASSIGN_OR_RETURN(std::optional<Grown> second, grow(r, raw_, true, offered, unused));
    if (second) {
      FQ_TRY(add_incrementally(*second));
      FQ_TRY(refit_if_due());
    }
  }
  if (nesterov_on()) previous_alphas_ = std::move(current);
  // m. Early stopping.
  report.n_trees = trees_.size();
  bool stop = false;
  if (stopper_) {
    FQ_ASSIGN_OR_RETURN(const double d, prof::timed("earlystop_eval", [&] {
                          return deviance_for_rows(loss_, y_, raw_, weight_, *rows_.validation);
                        }));
    report.validation_deviance = d;
    const EarlyStopping::Verdict verdict = stopper_->after_iteration(d, trees_.size());
    if (verdict == EarlyStopping::Verdict::Improved && ensemble_changes_later()) {
      FQ_TRY(guard_alloc("best ensemble", [&] { best_trees_ = trees_; }));
    }
    stop = verdict == EarlyStopping::Verdict::Stop;
  }
  if (spec_.on_iteration) FQ_TRY(spec_.on_iteration(report));
  return !stop;
}

Result<Model> SingleRun::run(const cat::CatEncoderStore& encoders) {
  FQ_TRY(prepare());
  for (std::uint32_t r = 0; r < config_.n_trees; ++r) {
    FQ_ASSIGN_OR_RETURN(const bool go_on, iterate(r));
    if (!go_on) break;
  }
  // Truncation to the best count: the ensemble as it was then, when its
  // alphas or leaves have changed since.
  if (stopper_ && stopper_->best_trees() < trees_.size()) {
    if (ensemble_changes_later() && best_trees_.size() == stopper_->best_trees()) {
      trees_ = std::move(best_trees_);
    } else {
      trees_.resize(stopper_->best_trees());
    }
    last_refit_ = std::min(last_refit_, trees_.size());
    FQ_TRY(rebuild_raw());
  }
  if (config_.booster.ridge_refit && !trees_.empty() && trees_.size() != last_refit_) FQ_TRY(refit());
  float base = f0_;
  if (config_.reanchor) {
    FQ_ASSIGN_OR_RETURN(const double delta, reanchor_delta(loss_.link(), y_, weight_, raw_));
    FQ_ASSIGN_OR_RETURN(base, reanchored_base(f0_, delta));
  }
  prof::report();
  return assemble_model(matrix_, loss_.objective_tag(), base, std::move(trees_), encoders);
}

}  // namespace

Result<Model> fit_single(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                         const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  FQ_TRY(check_fit_inputs(config, matrix, y.size(), spec));
  SingleRun run(config, matrix, y, spec);
  return run.run(encoders);
}

}  // namespace fq::engine
