/*
 * Fits a softmax booster with one tree list per class. Inputs are checked and the float labels are
 * turned into class indices before any boosting state is built. Every class's raw scores then
 * start at its prior, and each iteration takes the row probabilities once and grows one tree per
 * class on that class's gradients, changing only that class's raw scores. When rows are carved out
 * for validation, early stopping records each class's tree count at the best iteration and cuts
 * every class back to it. Each class is then assembled into its own `Model`, and both the class
 * models and the whole are validated.
 */
#include "core/engine/multiclass.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/early_stop.h"
#include "core/engine/grow.h"
#include "core/engine/raw_update.h"
#include "core/engine/run_setup.h"
#include "core/engine/sample.h"
#include "core/format.h"
#include "core/loss/loss.h"
#include "core/loss/softmax.h"

namespace fq::engine {
namespace {

// Named in weight errors so they read like those of a single-output loss.
constexpr std::string_view kLossName = "softmax";

// A repeated label would make two classes indistinguishable to every reader
// of the model: their rating tables, keyed by label, would overwrite each
// other.
Status check_distinct_labels(std::span<const std::string> class_labels) {
  // Keys are views into `class_labels`, which outlives the map. The value is the first index a
  // label was seen at, so for {"a","b","a"} the error at j = 2 cites index 0.
  std::map<std::string_view, std::size_t> first;
  for (std::size_t j = 0; j < class_labels.size(); ++j) {
    // `emplace` never overwrites, so `inserted` is false exactly when the label was seen before.
    const auto [at, inserted] = first.emplace(class_labels[j], j);
    if (!inserted) {
      return fail(CoreError::invalid_input(fmt::cat("class_labels[", j, "] ", fmt::quoted(class_labels[j]),
                                                    " repeats class_labels[", at->second,
                                                    "]: each class needs a label of its own")));
    }
  }
  return {};
}

// Each y must be a whole number >= 0 (-0.0 included) below n_classes;
// values beyond the uint32 range saturate before that comparison.
Result<std::vector<std::uint32_t>> class_indices(std::span<const float> y, std::size_t n_classes) {
  std::vector<std::uint32_t> labels;
  FQ_TRY(guard_alloc("multiclass labels", [&] { labels.resize(y.size()); }));
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float v = y[i];
    // NaN and infinities fail here, and so do 1.5 (not whole) and -1. -0.0 passes because -0.0 <
    // 0.0 is false.
    if (!std::isfinite(v) || v < 0.0f || v != std::trunc(v)) {
      return fail(CoreError::invalid_input(fmt::cat("multiclass label[", i, "] must be a non-negative integer, got ", v)));
    }
    // Converting a float at or above 2^32 to uint32 is undefined, so it saturates instead. For
    // example, 5e9 becomes UINT32_MAX and then fails the class-count test below.
    const std::uint32_t label =
        v >= 0x1p32f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
    // With n_classes = 3, a y of 3.0 is refused and 2.0 is the largest index allowed.
    if (label >= n_classes) {
      return fail(CoreError::invalid_input(
          fmt::cat("multiclass label[", i, "] = ", label, " >= n_classes ", n_classes)));
    }
    labels[i] = label;
  }
  return labels;
}

// The single-output losses' row check of a weight, with their wording.
Status check_weights(std::span<const float> weight) {
  for (std::size_t i = 0; i < weight.size(); ++i) {
    if (!loss::detail::weight_ok(weight[i])) return fail(loss::detail::bad_weight(kLossName, i, weight[i]));
  }
  return {};
}

// The checks of every fit, in the order the softmax entry runs them; the
// labels come out converted.
Result<std::vector<std::uint32_t>> check_inputs(const Config& config, const data::BinnedMatrix& matrix,
                                                std::span<const float> y, std::size_t n_classes,
                                                std::span<const std::string> class_labels, const FitSpec& spec) {
  FQ_TRY(config.validate());
  FQ_TRY(validate_fit_spec(spec));
  FQ_TRY(data::validate_binned_matrix(matrix));
  // Every per-row span below must have exactly this many entries.
  const std::uint32_t n = matrix.n_rows;
  if (y.size() != n) return fail(CoreError::shape_mismatch(fmt::cat("y len ", y.size(), " != n_rows ", n)));
  if (n_classes < 2) {
    return fail(CoreError::invalid_input(fmt::cat("multiclass requires >= 2 classes, got ", n_classes)));
  }
  if (class_labels.size() != n_classes) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("class_labels len ", class_labels.size(), " != n_classes ", n_classes)));
  }
  // Labels are checked for repeats before any y is converted, so a bad label list is reported
  // ahead of bad rows.
  FQ_TRY(check_distinct_labels(class_labels));
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> labels, class_indices(y, n_classes));
  // Without weights no per-row weight check runs; `fit_multiclass` gets its weights from
  // `run_weights` instead.
  if (spec.weight) {
    if (spec.weight->size() != n) {
      return fail(CoreError::shape_mismatch(fmt::cat("weight len ", spec.weight->size(), " != n_rows ", n)));
    }
    FQ_TRY(check_weights(*spec.weight));
  }
  return labels;
}

}  // namespace

Result<MultiClassModel> fit_multiclass(const Config& config, const data::BinnedMatrix& matrix,
                                       std::span<const float> y, std::size_t n_classes,
                                       std::span<const std::string> class_labels, const FitSpec& spec,
                                       const cat::CatEncoderStore& encoders) {
  FQ_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> labels,
                      check_inputs(config, matrix, y, n_classes, class_labels, spec));
  const std::size_t n = matrix.n_rows;
  // Declared before the call so that any storage `run_weights` puts here lives as long as the
  // returned span.
  std::vector<float> unit_weight;
  FQ_ASSIGN_OR_RETURN(const std::span<const float> weight, run_weights(spec.weight, n, unit_weight));
  FQ_ASSIGN_OR_RETURN(RunAxes run, run_axes(matrix, spec.monotone));
  const std::vector<std::uint32_t>& axes = run.axes;
  // Seeded by `spec.seed`, so the same seed carves the same rows. Trees grow only on `train`.
  FQ_ASSIGN_OR_RETURN(const RowSplit rows,
                      carve_validation_rows(static_cast<std::uint32_t>(n), config.validation_fraction, spec.seed));
  const std::span<const std::uint32_t> train = rows.train;

  // The priors count validation rows too: they are part of the data whose
  // class balance the model starts from.
  FQ_ASSIGN_OR_RETURN(const std::vector<double> prior, loss::multiclass_init(labels, weight, n_classes));
  // Each class k gets its own base score, raw-score row over all n rows (validation rows
  // included), tree list and best-iteration count.
  std::vector<float> f0;
  std::vector<std::vector<float>> raw;
  std::vector<std::vector<ScaledTree>> trees;
  std::vector<std::size_t> best_counts;  // per class, at the best iteration
  FQ_TRY(guard_alloc("multiclass raw", [&] {
    f0.resize(n_classes);
    raw.resize(n_classes);
    best_counts.assign(n_classes, 0);
    trees.resize(n_classes);
    for (std::size_t k = 0; k < n_classes; ++k) {
      // Each class's base score is its prior rounded to float32, and every row of `raw[k]` starts
      // there.
      f0[k] = static_cast<float>(prior[k]);
      raw[k].assign(n, f0[k]);
    }
  }));

  // No loss default caps the softmax leaf step: only the configured one.
  GrowParams params = run_grow_params(config, spec, std::nullopt, std::move(run.monotone));
  std::optional<EarlyStopping> stopper;
  // The stopper exists only with a validation carve-out. Its starting deviance is that of the
  // prior-only scores.
  if (rows.validation) {
    FQ_ASSIGN_OR_RETURN(const double initial,
                        loss::multiclass_deviance_for_rows(raw, labels, weight, *rows.validation));
    stopper.emplace(initial, config.early_stopping_rounds);
  }

  std::vector<float> probs;
  loss::GradHess gh;
  std::size_t n_trees = 0;
  for (std::uint32_t t = 0; t < config.n_trees; ++t) {
    // The step size and the axis sample both depend on the round t, so a rerun with the same seed
    // offers the same axes each round.
    params.eta = learning_rate_at(config.learning_rate, config.learning_rate_decay, t);
    params.round = t;
    FQ_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> offered,
                        sample_axes(axes, spec.seed, t, config.colsample_bytree));
    // The probabilities are computed once per iteration from `raw` as it stands before any class
    // grows. A class's new tree therefore cannot change the gradients of later classes in the same
    // iteration.
    FQ_TRY(loss::multiclass_softmax(raw, n, probs));
    bool grew = false;
    for (std::size_t k = 0; k < n_classes; ++k) {
      // `gh` is overwritten for each class from the same `probs`.
      FQ_TRY(loss::fill_grad_hess_from_probs(probs, labels, weight, k, n_classes, gh));
      FQ_ASSIGN_OR_RETURN(std::optional<GrownTree> grown,
                          grow_oblivious_tree_with_leaf_map(matrix, gh, weight, train, offered, params));
      // A class that cannot split this round keeps its raw scores and tree list; the other classes
      // still grow.
      if (!grown) continue;
      // Only `raw[k]` changes. The split variant is given both the train and the validation row
      // lists.
      if (rows.validation) {
        FQ_TRY(update_raw_split(matrix, grown->tree, grown->leaf_map, train, *rows.validation, raw[k]));
      } else {
        FQ_TRY(update_raw(matrix, grown->tree, grown->leaf_map, true, raw[k]));
      }
      FQ_TRY(guard_alloc("ensemble", [&] { trees[k].push_back(ScaledTree{1.0f, std::move(grown->tree)}); }));
      ++n_trees;
      grew = true;
    }
    // No class split on everything the fit has: boosting is over. An axis
    // sample that let none split says nothing of the next iteration's.
    if (!grew && offered.size() == axes.size()) break;
    IterationReport report{t, n_trees, std::nullopt};
    bool stop = false;
    if (stopper) {
      // Patience counts iterations, so the stopper is told the iteration
      // index: the best is the iteration that reached it (0 before any).
      FQ_ASSIGN_OR_RETURN(const double d, loss::multiclass_deviance_for_rows(raw, labels, weight, *rows.validation));
      if (grew) report.validation_deviance = d;
      const EarlyStopping::Verdict verdict = stopper->after_iteration(d, t);
      // Saves each class's tree count at the improving iteration. For example, counts {4, 3, 4} at
      // iteration 3 are what survive if no later iteration beats it.
      if (verdict == EarlyStopping::Verdict::Improved) {
        for (std::size_t k = 0; k < n_classes; ++k) best_counts[k] = trees[k].size();
      }
      stop = verdict == EarlyStopping::Verdict::Stop;
    }
    // A failing hook aborts the whole fit with its error.
    if (spec.on_iteration) FQ_TRY(spec.on_iteration(report));
    if (stop) break;
  }
  // If no iteration improved on the starting deviance, every count is 0 and each class is left
  // with its prior alone.
  if (stopper) {
    for (std::size_t k = 0; k < n_classes; ++k) trees[k].resize(best_counts[k]);
  }

  MultiClassModel out;
  const loss::ObjectiveTag softmax{loss::Link::Identity, loss::LossId::Softmax, std::nullopt};
  // Space is reserved under the allocation guard so the push_backs below do not grow the vector.
  FQ_TRY(guard_alloc("multiclass model", [&] {
    out.classes.reserve(n_classes);
    out.class_labels.assign(class_labels.begin(), class_labels.end());
  }));
  for (std::size_t k = 0; k < n_classes; ++k) {
    // `trees[k]` is moved out, so it is empty afterwards. Each class model is validated on its own
    // before the whole is.
    out.classes.push_back(assemble_model(matrix, softmax, f0[k], std::move(trees[k]), encoders));
    FQ_TRY(out.classes.back().validate());
  }
  FQ_TRY(out.validate());
  return out;
}

// Fits with an empty categorical encoder store.
Result<MultiClassModel> Booster::fit_multiclass(const Config& config, const data::BinnedMatrix& matrix,
                                                std::span<const float> y, std::size_t n_classes,
                                                std::span<const std::string> class_labels, const FitSpec& spec) {
  return fit_multiclass_train(config, matrix, y, n_classes, class_labels, spec, cat::CatEncoderStore{});
}

// Takes the encoders by value and forwards them to the free function by const reference.
Result<MultiClassModel> Booster::fit_multiclass_train(const Config& config, const data::BinnedMatrix& matrix,
                                                      std::span<const float> y, std::size_t n_classes,
                                                      std::span<const std::string> class_labels,
                                                      const FitSpec& spec, cat::CatEncoderStore encoders) {
  return engine::fit_multiclass(config, matrix, y, n_classes, class_labels, spec, encoders);
}

}  // namespace fq::engine
