// The native softmax boosting driver: a binned matrix and one class index
// per row in, a validated `MultiClassModel` out.
//
// The loop keeps one raw score per class and row, all starting at the
// class's log prior. Each iteration takes the row probabilities once, then
// grows one oblivious tree per class on that class's softmax gradients;
// within an iteration later classes do not see the trees of earlier ones.
//
//   Booster::fit_multiclass -> Booster::fit_multiclass_train -> fit_multiclass -> iteration loop
//
// Beside the single-output driver (boost.h) it shares the input checks, the
// validation carve-out, the axis sample, the learning-rate decay, the tree
// learner, the raw update and the iteration hook, and sets up and assembles
// its models through run_setup.h. It reads no loss, exposure, row sample,
// DART, momentum, refinement, refit, ensemble mode or reanchoring: those
// options are single-output ones and have no meaning here. Early stopping
// counts its patience in iterations (one iteration adds up to K trees) and
// cuts every class back to its tree count at the best iteration.
//
// Runs on the calling thread; parallel work in the called kernels goes
// through the pool of the current call, so the model is bit-identical for
// any thread count.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/cat/encoder.h"
#include "core/data/bin.h"
#include "core/engine/boost.h"
#include "core/engine/config.h"
#include "core/engine/multiclass_model.h"
#include "core/error.h"

namespace fq::engine {

// One softmax boosting run over `n_classes` classes; `y` holds each row's
// class index as a float (0.0, 1.0, ...). The model is validated. The
// `FitSpec` must pass `validate_fit_spec` (a loss included), but its
// loss and exposure are not used.
Result<MultiClassModel> fit_multiclass(const Config& config, const data::BinnedMatrix& matrix,
                                       std::span<const float> y, std::size_t n_classes,
                                       std::span<const std::string> class_labels, const FitSpec& spec,
                                       const cat::CatEncoderStore& encoders);

}  // namespace fq::engine
