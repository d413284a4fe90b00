// The raw scores of a boosting run kept in step with its ensemble.
//
// After each tree the driver adds the tree's leaf value to every row's raw
// score in float32, taking the row's leaf from the grower's leaf map where
// the map has it and walking the tree on the matrix where it has not. When
// the ensemble changes other than by one new tree (a truncation, rescaled
// alphas), the raw scores are rebuilt from f0, the offsets and the trees,
// summed in float64 and rounded once: a rebuilt score is the exact sum, not
// the running float32 one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/engine/tree.h"
#include "core/error.h"

namespace fq::engine {

// raw[i] = v[leaf(i)] + raw[i] in float32 for every row. leaf(i) comes from
// `leaf_map` when it holds the leaves of all rows (`map_covers_all_rows`),
// else from walking the tree on the matrix.
Status update_raw(const data::BinnedMatrix& matrix, const ObliviousTree& tree,
                  std::span<const std::uint8_t> leaf_map, bool map_covers_all_rows, std::span<float> raw);

// The same when the tree grew on every training row but validation rows
// exist: training rows read the leaf map, validation rows walk the tree.
Status update_raw_split(const data::BinnedMatrix& matrix, const ObliviousTree& tree,
                        std::span<const std::uint8_t> leaf_map, std::span<const std::uint32_t> train_rows,
                        std::span<const std::uint32_t> validation_rows, std::span<float> raw);

// raw[i] = f0 (+ offset[i]) + alpha x leaf of every tree in order, in
// float64, stored as float32; a sum beyond the float32 range is refused.
Status raw_from_tree_alphas(const data::BinnedMatrix& matrix, float f0, std::optional<std::span<const float>> offset,
                            std::span<const ScaledTree> trees, std::span<float> raw);

}  // namespace fq::engine
