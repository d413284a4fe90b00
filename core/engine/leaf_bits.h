// Leaf bits: writing one level's split into the leaf map of a tree being
// grown, and counting the rows of every node of the next level on the way.
//
// Level L's split sets bit L of every listed row's leaf-map entry when the
// row's bin goes to the low (left) side (`Split::goes_low`); entries of
// unlisted rows are left alone. The node counts are taken per piece of
// kSiblingPieceRows consecutive list entries, exactly, for the next level's
// sibling plan.
//
// A sample of every row in order (row i is rows[i]) reads the column and the
// leaf map in place, which the AVX2 path does 32 rows per step; any other
// list goes one listed row at a time. Both give the same bytes and counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cpu.h"
#include "core/data/bin.h"
#include "core/engine/hist.h"
#include "core/engine/tree.h"
#include "core/error.h"

namespace fq::engine {

// True when `rows` is 0, 1, ..., n_rows - 1.
bool is_every_row(std::span<const std::uint32_t> rows, std::size_t n_rows);

// Sets bit `level` of leaf_map[r] for the listed rows that go low on `split`
// and writes the node counts of the resulting leaf map to `counts` (OUT),
// one entry per piece. `every_row` must be is_every_row(rows, ...) and lets
// a sample of every row take the AVX2 path at `isa` Avx2 and above. A node
// at or above 2^(level + 1) is `Internal` "leaf set node beyond the level".
Status set_leaf_bits(const data::BinnedMatrix& matrix, const Split& split, unsigned level,
                     std::span<const std::uint32_t> rows, bool every_row, std::vector<std::uint8_t>& leaf_map,
                     PieceCounts& counts, Isa isa);

}  // namespace fq::engine
