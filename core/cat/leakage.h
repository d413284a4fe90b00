// Training encodings in which a row's own target never takes part.
//
// The trees must not see a row's target through its encoding, so training
// rows are encoded from sums that leave the row out: the rows of its level in
// other folds (KFold), the rows before it in random permutations (Ordered),
// or every other row of its level (LeaveOneOut). Each call is sequential and
// a pure function of its inputs and the seed; the results live only until
// the training matrix is binned.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/cat/fit.h"
#include "core/cat/ts_config.h"
#include "core/error.h"

namespace fq::cat {

// `levels` holds each row's level number, below `n_levels`. Sums are kept
// only for the (fold, level) cells that occur, so memory follows the rows
// whatever k is.
Result<std::vector<float>> kfold_training_encodings(std::span<const std::uint32_t> levels, std::uint32_t n_levels,
                                                    std::span<const RowPair> pairs, const Smooth& smooth, float base,
                                                    std::uint64_t seed, std::uint32_t k);

// `levels` holds each row's level label.
Result<std::vector<float>> ordered_training_encodings(std::span<const std::string_view> levels,
                                                      std::span<const RowPair> pairs, const Smooth& smooth,
                                                      float base, std::uint64_t seed, std::uint32_t n_perms);

Result<std::vector<float>> loo_training_encodings(std::span<const std::string_view> levels,
                                                  std::span<const RowPair> pairs, const Smooth& smooth, float base);

}  // namespace fq::cat
