// Leaf constraints handed to the tree learner.
//
// `CredibilityFloor` holds the leaf floors the split search enforces (rows,
// hessian sum and weight sum on both sides of every node) and the path
// smoothing strength applied to leaf values. All fields at their neutral
// values (0, <= 0, <= 0, 0) leave split search and leaf values unchanged.
// The booster validates the record once; the learner trusts it.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace fq {

struct CredibilityFloor {
  std::uint32_t min_data_in_leaf = 0;
  float min_sum_hessian_in_leaf = 0.0f;
  float min_weight_sum_in_leaf = 0.0f;
  float path_smooth = 0.0f;

  // The three float options, in field order, must be finite and >= 0
  // (negative zero passes).
  Status validate() const;

  // Whether the split search must check the floors at all.
  bool floors_active() const {
    return min_data_in_leaf > 0 || min_sum_hessian_in_leaf > 0.0f || min_weight_sum_in_leaf > 0.0f;
  }
};

}  // namespace fq
