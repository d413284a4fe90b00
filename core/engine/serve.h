// New data laid out like a model's axes, ready for the scorer.
//
// Without categorical columns the columns of x are the model's axes by
// position and each is binned with its own axis's grid. With categorical
// columns every axis is looked up by identifier, exactly as at fit time:
// numeric column j is FeatureId j, categorical column k is FeatureId
// (number of x columns) + k with TsEncodingId 0. The row count is that of x
// (its first dimension), which holds even when x has no columns.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/error.h"

namespace fq::engine {

Result<data::BinnedMatrix> serve_binned_for_model(const Model& model, std::span<const std::vector<float>> columns,
                                                  std::size_t n_rows,
                                                  const std::optional<std::vector<std::vector<std::string>>>& cat_x);

}  // namespace fq::engine
