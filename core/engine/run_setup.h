// What a boosting run sets up around its loop, whichever driver runs it: the
// single-output loop (boost.h) and the softmax loop (multiclass.h) both take
// their row weights, candidate axes, monotone codes and learner settings
// from here, and assemble each model they return here, so the two drivers
// cannot drift apart on what an option means to the learner or on what a
// fitted model holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cat/encoder.h"
#include "core/data/bin.h"
#include "core/engine/anchor.h"
#include "core/engine/boost.h"
#include "core/engine/config.h"
#include "core/engine/grow_params.h"
#include "core/engine/model.h"
#include "core/error.h"
#include "core/loss/objective.h"

namespace fq::engine {

// The caller's weights, or `ones` filled with 1.0 for each of `n` rows (the
// returned view reads `ones` then, which must outlive it).
Result<std::span<const float>> run_weights(const std::optional<std::vector<float>>& given, std::size_t n,
                                           std::vector<float>& ones);

struct RunAxes {
  std::vector<std::uint32_t> axes;     // every axis of the matrix, ascending
  std::vector<std::uint8_t> monotone;  // one code per axis; empty when none is constrained
};

// The candidate axes of a run and the monotone code of each.
Result<RunAxes> run_axes(const data::BinnedMatrix& matrix, const MonotoneMap& monotone);

// The learner's settings that stay fixed for the whole run; `eta` and
// `round` are set per round. The leaf step is capped by the configured
// `max_delta_step`, else by `default_cap` (the loss's, when it has one).
GrowParams run_grow_params(const Config& config, const FitSpec& spec, std::optional<float> default_cap,
                           std::vector<std::uint8_t> monotone);

// A fitted model as every driver returns it: the trees and base score on
// the matrix's grids, provenance and default names "f{j}", the encoders,
// `objective` (whose link is the model's), exact, no correction tables. It
// is not validated here.
Model assemble_model(const data::BinnedMatrix& matrix, const loss::ObjectiveTag& objective, float f0,
                     std::vector<ScaledTree> trees, const cat::CatEncoderStore& encoders);

}  // namespace fq::engine
