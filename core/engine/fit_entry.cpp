#include "core/engine/fit_entry.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/columns.h"
#include "core/engine/boost.h"
#include "core/format.h"
#include "core/loss/make_loss.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

// Fits from Python carry no interaction groups and no table-budget penalty.
constexpr std::uint64_t kPythonTableBudgetCells = 2000000;

// Keys use the default names "f{i}" whatever names the caller gives, so the
// map means the same before and after `feature_names` replaces them.
Result<MonotoneMap> build_monotone_map(const std::optional<std::vector<std::int64_t>>& monotone,
                                       std::size_t n_features) {
  MonotoneMap map;
  if (!monotone) return map;
  if (monotone->size() != n_features) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("monotone len ", monotone->size(), " != n_features ", n_features)));
  }
  for (std::size_t i = 0; i < monotone->size(); ++i) {
    const std::int64_t v = (*monotone)[i];
    if (v < -1 || v > 1) {
      return fail(CoreError::invalid_config(fmt::cat("monotone[", i, "] must be -1, 0, or 1, got ", v)));
    }
    if (v == 0) continue;
    map.insert_or_assign(fmt::cat("f", i), v > 0 ? MonotoneDirection::Increasing : MonotoneDirection::Decreasing);
  }
  return map;
}

Status check_categorical_validation(const BoosterSettings& settings, const FitInput& input) {
  if (input.cat_x && settings.config.validation_fraction &&
      settings.ts.leakage.kind != cat::LeakageScheme::Kind::KFold) {
    return fail(CoreError::invalid_config(
        "validation_fraction with native categoricals is only leakage-free under cat_leakage='kfold' (the "
        "default); 'ordered'/'loo' are not yet supported with internal early stopping \u2014 use 'kfold' or an "
        "external validation split"));
  }
  return {};
}

Status finish_model(Model& model, FitInput& input) {
  if (input.feature_names) {
    if (input.feature_names->size() != model.grids.size()) {
      return fail(CoreError::shape_mismatch(
          fmt::cat("feature_names len ", input.feature_names->size(), " != n_features ", model.grids.size())));
    }
    model.schema.feature_names = std::move(*input.feature_names);
  }
  model.schema.class_labels = std::move(input.class_labels);
  return model.validate();
}

// Without categorical columns the numeric ones are binned by position;
// with them every column is named by its FeatureId (numeric j, categorical
// p + k with encoding 0) and an encoder is fitted per categorical column.
// `fit` (matrix, encoders) then runs the driver; its encoders are empty
// without categorical columns.
template <class M, class Fit>
Result<M> bin_and_fit(const BoosterSettings& settings, FitInput& input, const FitSpec& spec, const Fit& fit) {
  std::optional<std::span<const float>> weights;
  if (spec.weight) weights = std::span<const float>(*spec.weight);
  if (!input.cat_x || input.cat_x->empty()) {
    std::vector<std::span<const float>> columns;
    columns.reserve(input.columns.size());
    for (const std::vector<float>& c : input.columns) columns.emplace_back(c);
    FQ_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix,
                        data::bin_columns(columns, weights, settings.bin, settings.seed));
    // The raw columns are no longer needed once binned.
    std::vector<std::vector<float>>().swap(input.columns);
    return fit(matrix, cat::CatEncoderStore{});
  }
  const std::size_t p = input.columns.size();
  if (p + input.cat_x->size() - 1 > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::invalid_input("more than u32::MAX features is out of scope for v1"));
  }
  std::vector<NumericColumn> numeric;
  std::vector<CategoricalTrainColumn> categorical;
  FQ_TRY(guard_alloc("column descriptors", [&] {
    for (std::size_t j = 0; j < p; ++j) numeric.push_back({input.columns[j], static_cast<data::FeatureId>(j)});
    for (std::size_t k = 0; k < input.cat_x->size(); ++k) {
      categorical.push_back({{(*input.cat_x)[k], static_cast<data::FeatureId>(p + k), 0}, settings.ts});
    }
  }));
  TrainBinning binning;
  binning.n_rows = input.y.size();
  binning.y = input.y;
  binning.weights = weights;
  if (spec.exposure) binning.exposure = std::span<const float>(*spec.exposure);
  binning.config = settings.bin;
  binning.seed = settings.seed;
  FQ_ASSIGN_OR_RETURN(FittedBinnedData fitted, bin_train_columns(numeric, categorical, binning));
  // Nor are the raw columns and labels once binned and encoded.
  numeric.clear();
  categorical.clear();
  std::vector<std::vector<float>>().swap(input.columns);
  input.cat_x.reset();
  return fit(fitted.matrix, std::move(fitted.encoders));
}

// Every fit from Python, whatever it fits: the checks that need no data,
// then on the call's team the fit record (`FitSpec`) (with `loss`), binning,
// `fit` and `finish` (model, input).
template <class M, class Fit, class Finish>
Result<M> run_owned_fit(const BoosterSettings& settings, FitInput& input, loss::LossId loss_id, float tweedie_rho,
                        const Fit& fit, const Finish& finish) {
  const std::size_t n_cat = input.cat_x ? input.cat_x->size() : 0;
  if (input.columns.empty() && n_cat == 0) {
    return fail(CoreError::invalid_input("x must contain at least one feature (numeric or categorical)"));
  }
  const std::size_t n_features = input.columns.size() + n_cat;
  FQ_ASSIGN_OR_RETURN(MonotoneMap monotone, build_monotone_map(input.monotone, n_features));
  FQ_TRY(check_categorical_validation(settings, input));
  auto run = [&]() -> Result<M> {
    FQ_ASSIGN_OR_RETURN(std::unique_ptr<loss::Loss> loss, loss::make_loss(loss_id, tweedie_rho));
    FitSpec spec;
    spec.interaction = InteractionPolicy{std::nullopt, kPythonTableBudgetCells, 0.0f, settings.max_interaction_order};
    spec.loss = std::shared_ptr<const loss::Loss>(std::move(loss));
    spec.weight = std::move(input.weight);
    spec.exposure = std::move(input.exposure);
    spec.monotone = std::move(monotone);
    spec.floor = settings.floor;
    spec.seed = settings.seed;
    spec.on_iteration = std::move(input.on_iteration);

    const auto fit_binned = [&](const data::BinnedMatrix& matrix, cat::CatEncoderStore encoders) {
      return fit(matrix, spec, std::move(encoders));
    };
    FQ_ASSIGN_OR_RETURN(M model, bin_and_fit<M>(settings, input, spec, fit_binned));
    FQ_TRY(finish(model, input));
    return model;
  };
  // With n_jobs the whole fit runs on a team of exactly that many threads,
  // started for this call and joined before it returns; without, on the
  // calling thread with the default team.
  if (!settings.n_jobs) return run();
  return par::run_on_dedicated_team<M>(*settings.n_jobs, run, input.poll);
}

// Each class model is named as the single-output model is; the class
// labels stay in the multiclass model, not in its class models' schemas.
Status finish_multiclass_model(MultiClassModel& model, FitInput& input) {
  if (input.feature_names) {
    for (Model& m : model.classes) {
      if (input.feature_names->size() != m.schema.feature_names.size()) {
        return fail(CoreError::shape_mismatch(fmt::cat("feature_names len ", input.feature_names->size(),
                                                       " != n_features ", m.schema.feature_names.size())));
      }
      m.schema.feature_names = *input.feature_names;
    }
  }
  return model.validate();
}

}  // namespace

Result<Model> fit_owned(const BoosterSettings& settings, FitInput input) {
  const Objective& objective = settings.objective;
  return run_owned_fit<Model>(
      settings, input, objective.loss, objective.tweedie_rho.value_or(0.0f),
      [&](const data::BinnedMatrix& matrix, const FitSpec& spec, cat::CatEncoderStore encoders) {
        return Booster::fit_train(settings.config, matrix, input.y, spec, std::move(encoders));
      },
      finish_model);
}

Result<MultiClassModel> fit_multiclass_owned(const BoosterSettings& settings, FitInput input, std::size_t n_classes,
                                             std::vector<std::string> class_labels) {
  // The softmax loop has a loss of its own; squared error only fills the
  // `FitSpec`'s loss slot. There is no exposure.
  input.exposure.reset();
  return run_owned_fit<MultiClassModel>(
      settings, input, loss::LossId::SquaredError, 0.0f,
      [&](const data::BinnedMatrix& matrix, const FitSpec& spec, cat::CatEncoderStore encoders) {
        return Booster::fit_multiclass_train(settings.config, matrix, input.y, n_classes, class_labels, spec,
                                             std::move(encoders));
      },
      finish_multiclass_model);
}

}  // namespace fq::engine
