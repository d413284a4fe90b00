// Growth of one oblivious tree per boosting round.
//
// Level L (0, 1, 2) chooses one split for all 2^L nodes at once from the
// level histogram, over the admissible axes: axes with a grid of more than 2
// bins whose raw feature the tree does not use yet and that the interaction
// groups allow. A tree therefore reads each raw feature at most once and its
// depth is at most min(max_interaction_order, 3). From level 1 on, the level
// histogram builds only the smaller child of every parent and subtracts it
// from the parent level's histogram for the other one.
//
// The leaf map returned with the tree holds the leaf of every listed row
// (bit d set: left side of level d); entries of unlisted rows stay 0. The
// caller owns it and uses it to update raw scores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/grow_params.h"
#include "core/engine/tree.h"
#include "core/error.h"
#include "core/loss/grad_hess.h"

namespace fq::engine {

struct GrownTree {
  ObliviousTree tree;
  std::vector<std::uint8_t> leaf_map;  // one entry per matrix row
};

// The candidate axes (in their order) a level may split on, given the raw
// features the tree already uses.
std::vector<std::uint32_t> admissible_axes(const data::BinnedMatrix& matrix, std::span<const std::uint32_t> candidates,
                                           std::span<const data::FeatureId> used_raw, const GrowParams& params);

// Grows one tree over `rows` (distinct row ids) and `candidate_axes`
// (ascending). `weights` holds one weight per matrix row and is read only
// when `params.unit_weights` is false. Returns none when level 0 finds no
// acceptable split.
Result<std::optional<GrownTree>> grow_oblivious_tree_with_leaf_map(const data::BinnedMatrix& matrix,
                                                                   const loss::GradHess& gh,
                                                                   std::span<const float> weights,
                                                                   std::span<const std::uint32_t> rows,
                                                                   std::span<const std::uint32_t> candidate_axes,
                                                                   const GrowParams& params);

}  // namespace fq::engine
