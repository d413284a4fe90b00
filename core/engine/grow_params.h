// The per-tree settings the boosting driver hands to the tree learner.
//
// Every float option arrives as float64 (float32 options widened), except the
// leaf floors and `path_smooth`, which keep their float32 width from
// `CredibilityFloor`. The learner only reads this record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/constraints.h"

namespace fq::engine {

// Monotone direction codes, one per axis.
inline constexpr std::uint8_t kMonotoneIncreasing = 0;
inline constexpr std::uint8_t kMonotoneDecreasing = 1;
inline constexpr std::uint8_t kMonotoneNone = 3;

// How a level's histogram sums are accumulated: float64 sums of the float32
// statistics, or int64 sums of a per-tree int32 quantization. Split search
// and sibling subtraction do not depend on the kind.
enum class HistKind : std::uint8_t { Full = 0, Quantized = 1 };

struct GrowParams {
  std::optional<double> max_delta_step;  // clamps every Newton step when set
  double table_budget_beta = 0.0;        // ranking penalty on exactly when > 0
  std::uint64_t table_budget_cells = 2000000;
  double lambda = 1.0;
  double l1 = 0.0;
  double eta = 1.0;
  double min_split_gain = 0.0;
  std::uint64_t seed = 0;
  std::uint32_t round = 0;
  double random_strength = 0.0;  // 0: no ranking noise
  // One code per axis (kMonotone*); empty: no monotone constraint. An axis
  // beyond the list is unconstrained.
  std::vector<std::uint8_t> monotone;
  CredibilityFloor floor;
  HistKind hist = HistKind::Full;
  bool unit_weights = true;  // no user weights: weight sums are row counts
  std::uint8_t max_interaction_order = 3;
  // Raw feature groups a tree may combine; none: any combination.
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction_groups;

  std::uint8_t monotone_code(std::uint32_t axis) const {
    return axis < monotone.size() ? monotone[axis] : kMonotoneNone;
  }
};

}  // namespace fq::engine
