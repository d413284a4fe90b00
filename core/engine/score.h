// The batch tree scorer behind `Model::score_trees` and friends.
//
// A call binds every tree to the matrix columns of its split axes once
// (`bind_trees`), then walks the rows in blocks: per tree, the leaf index of
// every row of the block comes from at most three byte compares, and the
// tree's scaled leaf is added to the row's float32 accumulator. Each row still
// sees s = s + alpha_t x leaf_t in tree order, with the product and the sum
// rounded separately, so the result is bit-identical to the row-by-row loop:
// the product alpha x leaf_k depends on the leaf only, and is formed once per
// tree instead of once per row.
//
// Three paths compute the same bits: a portable one, an AVX2 one (32 rows per
// step) and an AVX-512 one (64 rows per step, trees in pairs). They use plain
// IEEE float32 adds and lane permutes, no fused multiply-add, so the
// processor does not change a result, only which path runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cpu.h"
#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/error.h"

namespace fq::engine {

// One tree bound to the columns of one matrix.
//
// Level i's bit is ((uint8)(b + add[i]) < below[i]) | always[i], which is
// the leaf-address rule folded into one unsigned compare:
//   missing_left false: add 255 turns bin 0 into 255, so b in 1..bin_le is
//                       exactly (b - 1) < bin_le and missing goes high;
//   missing_left true:  add 0, below bin_le + 1, so bin 0 and 1..bin_le go
//                       low (bin_le 255 sends every row low through
//                       `always`).
struct BoundTree {
  std::array<const std::uint8_t*, 3> columns{};  // levels beyond depth unused
  std::array<std::uint8_t, 3> add{};
  std::array<std::uint8_t, 3> below{};
  std::array<std::uint8_t, 3> always{};  // 0 or 1
  std::uint8_t depth = 0;
  std::array<float, 8> scaled{};  // alpha * leaves[k], in float32

  std::uint8_t bit(int level, std::uint8_t b) const {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(b + add[level]) < below[level]) | always[level];
  }
  unsigned leaf(std::size_t row) const {
    unsigned leaf = 0;
    for (int level = 0; level < depth; ++level) leaf |= static_cast<unsigned>(bit(level, columns[level][row])) << level;
    return leaf;
  }
};

// Binds `trees` to the columns of `matrix`. A split axis beyond the matrix is
// `Internal` "tree scorer: split axis out of range": models are validated
// against the matrix before they are scored.
Result<std::vector<BoundTree>> bind_trees(std::span<const ScaledTree> trees, const data::BinnedMatrix& matrix);

// IN-OUT acc[k] is the running raw score of row begin + k: adds every tree
// in order, acc[k] = acc[k] + scaled_t[leaf_t(row)] in float32. The columns of
// every tree must hold at least begin + acc.size() rows. Runs the best path at
// or below `isa` (portable below Avx2); without `isa`, at `detected_isa()`.
void add_trees(std::span<const BoundTree> trees, std::size_t begin, std::span<float> acc, Isa isa);
void add_trees(std::span<const BoundTree> trees, std::size_t begin, std::span<float> acc);

// The same walk in float64: acc[k] = acc[k] + scaled[t][leaf_t(row)] for
// every tree in order, scaled[t] being tree t's leaves already scaled (as
// `Model::ensemble_f64` forms alpha x leaf in float64). Trees past the end
// of `scaled` are left out.
void add_trees_f64(std::span<const BoundTree> trees, std::span<const std::array<double, 8>> scaled, std::size_t begin,
                   std::span<double> acc, Isa isa);

}  // namespace fq::engine
