// How much each tree of an ensemble counts: DART's dropout and rescaling,
// and Nesterov momentum on the trees' alphas.
//
// DART drops a seeded random subset of the existing trees while the next one
// is grown (its gradients are taken without them), then scales the dropped
// trees by k / (k + 1) and gives the new tree 1 / (k + 1), so that their sum
// keeps its size. Nesterov extrapolates every alpha from its value at the
// start of this iteration and the last: combined = current (1 + x) -
// previous x with x = 1 - 2 / (r + 2). Both change alphas of trees already
// in the ensemble, so the driver rebuilds the raw scores after them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/boosters.h"
#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/error.h"

namespace fq::engine {

// One byte per existing tree, 1 = dropped in iteration r; empty when DART is
// off. A tree is dropped when the rate exceeds its seeded uniform draw.
Result<std::vector<std::uint8_t>> dart_drop_mask(std::optional<float> rate, std::uint64_t seed, std::uint32_t r,
                                                 std::size_t n_trees);

// raw minus the dropped trees' alpha x leaf, in float64, stored as float32.
Result<std::vector<float>> raw_minus_dropped(std::span<const float> raw, const data::BinnedMatrix& matrix,
                                             std::span<const ScaledTree> trees, std::span<const std::uint8_t> mask);

// With `normalize` and k > 0 trees dropped: each dropped alpha times
// k / (k + 1) in float32, and the new tree's alpha 1 / (k + 1); else 1.
Result<float> apply_dart_normalization(std::vector<ScaledTree>& trees, std::span<const std::uint8_t> mask,
                                       bool normalize);

Result<std::vector<float>> collect_tree_alphas(std::span<const ScaledTree> trees);
Status set_tree_alphas(std::vector<ScaledTree>& trees, std::span<const float> alphas);
// current (1 + x) - previous x in float32; previous entries beyond its
// length count as 0.
Result<std::vector<float>> combine_alphas(std::span<const float> current, std::span<const float> previous,
                                          float momentum);
// x of iteration r: 1 - 2 / (r + 2), in float32.
float nesterov_momentum(std::uint32_t r);

}  // namespace fq::engine
