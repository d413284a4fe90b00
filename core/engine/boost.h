// The single-output boosting driver: a binned matrix, a target and a loss in,
// a validated `Model` out.
//
// One run checks its inputs (configuration, fit record (`FitSpec`), matrix,
// lengths), starts every row at the loss's initial score plus its offset,
// then grows one oblivious tree per round on the gradients of the current raw
// scores and adds it to them, until the tree budget is spent or the learner
// finds no split. Reanchoring and model assembly close the run.
//
//   Booster::fit -> Booster::fit_train -> fit -> fit_single -> round loop
//                                              -> fit_outer_bag (outer_bag.h)
//                                              -> fit_greedy_select (greedy.h)
//
// The run owns its working state (raw scores, gradients, row list) and
// reuses it across rounds; nothing outlives the call. It runs on the calling
// thread and parallel work inside the called kernels goes through the pool of
// the current call, so the model is bit-identical for any thread count.
//
// The loop itself is in single_run.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cat/encoder.h"
#include "core/constraints.h"
#include "core/data/bin.h"
#include "core/engine/anchor.h"
#include "core/engine/config.h"
#include "core/engine/model.h"
#include "core/engine/multiclass_model.h"
#include "core/engine/raw_update.h"
#include "core/engine/tree.h"
#include "core/error.h"
#include "core/loss/loss.h"

namespace fq::engine {

// Which raw features one tree may combine, and the table-size ranking
// penalty (off whenever `table_budget_beta` is 0).
struct InteractionPolicy {
  // Each group is a short list of raw feature ids; none: any combination.
  std::optional<std::vector<std::vector<std::uint32_t>>> groups;
  std::uint64_t table_budget_cells = 2000000;
  float table_budget_beta = 0.0f;
  std::uint8_t max_order = 3;
};

// What the driver tells its caller after every iteration.
struct IterationReport {
  std::uint32_t iteration = 0;  // the iteration just finished, from 0
  std::size_t n_trees = 0;      // trees in the ensemble now
  // With validation rows, their deviance after this iteration's tree (none
  // when the iteration added no tree).
  std::optional<double> validation_deviance;
};

// Called on the driver's thread after every iteration. An error stops the
// fit, which then returns that error and nothing of its ensemble. A caller
// uses it to report progress or to stop a long fit (an interrupt). The runs
// of an ensemble call it too, each from its own thread: outer bags run
// concurrently, so it may be called from several threads at once.
using IterationHook = std::function<Status(const IterationReport&)>;

// The per-fit record (`FitSpec`) beside the `Config`.
struct FitSpec {
  InteractionPolicy interaction;
  std::shared_ptr<const loss::Loss> loss;
  std::optional<std::vector<float>> weight;    // one per row
  std::optional<std::vector<float>> exposure;  // one per row; becomes ln(exposure) offsets
  MonotoneMap monotone;
  CredibilityFloor floor;
  std::uint64_t seed = 0;
  // Not a fitting option: nothing it does changes the model.
  IterationHook on_iteration;
};

Status validate_fit_spec(const FitSpec& spec);

// The checks every fit runs before any work, in order: configuration, the
// fit record (`FitSpec`), matrix, then the y, weight and exposure lengths.
Status validate_ensemble_fit_inputs(const Config& config, const data::BinnedMatrix& matrix, std::size_t n_y,
                                    const FitSpec& spec);

// The input checks of every fit, then a refusal of an empty training set:
// run once per fit, by whichever mode runs it.
Status check_fit_inputs(const Config& config, const data::BinnedMatrix& matrix, std::size_t n_y,
                        const FitSpec& spec);

// eta of round r: learning_rate / (r * learning_rate_decay + 1), in float64.
double learning_rate_at(float learning_rate, float learning_rate_decay, std::uint32_t round);

// One boosting run; the model is assembled but not yet validated.
Result<Model> fit_single(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                         const FitSpec& spec, const cat::CatEncoderStore& encoders);

// Dispatches on the configured ensemble mode.
Result<Model> fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                  const FitSpec& spec, const cat::CatEncoderStore& encoders);

// The core fitting entry; it carries no state.
struct Booster {
  // Fits with an empty categorical encoder store.
  static Result<Model> fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                           const FitSpec& spec);
  // Fits, places `encoders` in the model and returns it only when
  // `Model::validate` passes.
  static Result<Model> fit_train(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                                 const FitSpec& spec, cat::CatEncoderStore encoders);
  // The same for native softmax multiclass (multiclass.h), from one class
  // index per row. `spec` passes the checks of every fit, a loss included,
  // though the softmax loop uses none.
  static Result<MultiClassModel> fit_multiclass(const Config& config, const data::BinnedMatrix& matrix,
                                                std::span<const float> y, std::size_t n_classes,
                                                std::span<const std::string> class_labels, const FitSpec& spec);
  static Result<MultiClassModel> fit_multiclass_train(const Config& config, const data::BinnedMatrix& matrix,
                                                      std::span<const float> y, std::size_t n_classes,
                                                      std::span<const std::string> class_labels,
                                                      const FitSpec& spec, cat::CatEncoderStore encoders);
};

}  // namespace fq::engine
