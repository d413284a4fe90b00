// Leaf refinement: better leaf values for a tree whose structure is fixed.
//
// The learner sets each leaf from one Newton step on the gradients of the
// iteration's raw scores; for losses whose hessian is only a local
// approximation that step can land far from the leaf's best value. Refinement
// keeps the splits and takes a few more damped Newton steps on the leaf
// values against the true loss on the training rows. A step is accepted only
// when the training deviance strictly decreases; otherwise it is halved, at
// most `backtracks` tries per step, and refinement ends when every try fails
// or every step is below 1e-7.
//
// Two paths give the same result up to rounding:
// - general: the training rows' y, weight and base raw are gathered into
//   contiguous arrays once, so every loss pass streams memory; the first
//   step reuses the gradients of the fused initial deviance pass;
// - squared error (chosen by the loss's objective tag): the deviance is an
//   exact quadratic in the leaf values, Σ_l A_l + B_l v_l + ½ W_l v_l², built
//   in one pass, so line-search candidates cost O(leaves), not a row pass.
//
// Arithmetic: leaf values, raw scores and steps are float32; every raw score
// and candidate is formed in float64 and must be representable as float32;
// per-leaf sums and deviances are float64 in training-row order. Monotone
// constraints are enforced on each candidate before its deviance is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/data/bin.h"
#include "core/engine/leaf.h"
#include "core/engine/tree.h"
#include "core/error.h"
#include "core/loss/loss.h"

namespace fq::engine {

// The step of one leaf with gradient sum g and hessian sum h: the learner's
// Newton value (soft threshold, lambda, step cap, then eta), as float32.
// A step beyond the float32 range is `InvalidInput`.
Result<float> incremental_leaf_delta(double g, double h, const LeafParams& params);

// Refines `tree`'s leaf values in place (IN-OUT) on the training rows.
//   y, weight, base_raw: one entry per matrix row; base_raw is the raw score
//     before this tree is added (n_rows entries, else `ShapeMismatch`).
//   train_rows: the rows the deviance is taken over, ascending.
//   monotone: one direction code per axis, empty when nothing is constrained.
//   leaf_map: when given, the learner's leaf of every training row (indexed
//     by row); otherwise each row's leaf comes from walking the tree.
// Nothing happens when `steps` is 0 or there are no training rows. On error
// the tree's leaves are left as they were.
Status refine_tree_leaves_after_grow(std::uint8_t steps, std::uint8_t backtracks, const loss::Loss& loss,
                                     std::span<const float> y, std::span<const float> weight,
                                     std::span<const float> base_raw, const data::BinnedMatrix& matrix,
                                     std::span<const std::uint32_t> train_rows,
                                     std::span<const std::uint8_t> monotone, ObliviousTree& tree,
                                     const LeafParams& params,
                                     std::optional<std::span<const std::uint8_t>> leaf_map);

}  // namespace fq::engine
