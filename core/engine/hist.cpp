/*
 * Reference histogram kernels and the sibling-subtraction steps that follow them. Each axis of a
 * level is summed on its own by `accumulate_axis`, either in one pass or in fixed-size chunks
 * merged in chunk order. `assemble_histogram` copies the per-axis results into one level `Hist`.
 * For the next level, `plan_sibling_subtraction` picks which child of each parent to build from
 * rows and lists those rows. `map_axes_to_parent` and `subtract_sibling_into` then fill the other
 * child as parent minus built child. Every shape product and row, node or bin index is checked,
 * and any mismatch ends the call with an internal error.
 */
#include "core/engine/hist.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/format.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {


// Resizes `v` to `n` value-initialised elements, with the allocation run through guard_alloc under
// the label `what`, so a failed allocation comes back as a Status.
template <class T>
Status try_assign_zeros(std::vector<T>& v, std::size_t n, const char* what) {
  FQ_TRY(guard_alloc(what, [&] { v.assign(n, T{}); }));
  return {};
}

// Product of two extents, or an error when it does not fit in size_t (for example 2^40 leaves
// times 2^30 bins on a 64-bit size_t).
Result<std::size_t> checked_cells(std::size_t a, std::size_t b) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(a, b, &n)) return fail(CoreError::internal("histogram shape overflows usize"));
  return n;
}

// Adds `chunk` into `total` cell by cell (the chunk merge of the chunking rule).
Status merge_chunk(AxisHist& total, const AxisHist& chunk) {
  // Both extents and both vector lengths must agree, so the loop below can index `chunk` with the
  // indices of `total`.
  if (chunk.n_leaves != total.n_leaves || chunk.n_bins != total.n_bins || chunk.ghc.size() != total.ghc.size() ||
      chunk.wsum.size() != total.wsum.size()) {
    return fail(CoreError::internal("axis histogram chunk shape mismatch"));
  }
  for (std::size_t i = 0; i < total.ghc.size(); ++i) {
    GhcCell& t = total.ghc[i];
    const GhcCell& c = chunk.ghc[i];
    t.g += c.g;
    t.h += c.h;
    // Only the integer count is checked for overflow; the double sums are plain additions.
    if (__builtin_add_overflow(t.c, c.c, &t.c)) {
      return fail(CoreError::internal("axis histogram chunk count overflow"));
    }
    total.wsum[i] += chunk.wsum[i];
  }
  return {};
}

}  // namespace

Result<AxisHist> AxisHist::try_zeros(std::size_t n_leaves, std::size_t n_bins) {
  // Cell count n_leaves * n_bins, checked before anything is allocated.
  FQ_ASSIGN_OR_RETURN(const std::size_t cells, checked_cells(n_leaves, n_bins));
  AxisHist a;
  a.n_leaves = n_leaves;
  a.n_bins = n_bins;
  FQ_TRY(try_assign_zeros(a.ghc, cells, "axis histogram ghc"));
  FQ_TRY(try_assign_zeros(a.wsum, cells, "axis histogram wsum"));
  return a;
}

Result<Hist> Hist::try_zeros(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins) {
  // The three-factor product is checked in two steps, so an overflow in either multiplication is
  // caught.
  FQ_ASSIGN_OR_RETURN(const std::size_t leaf_axes, checked_cells(n_leaves, n_axes));
  FQ_ASSIGN_OR_RETURN(const std::size_t cells, checked_cells(leaf_axes, n_bins));
  Hist hist;
  hist.n_leaves = n_leaves;
  hist.n_axes = n_axes;
  hist.n_bins = n_bins;
  FQ_TRY(try_assign_zeros(hist.g, cells, "histogram g"));
  FQ_TRY(try_assign_zeros(hist.h, cells, "histogram h"));
  FQ_TRY(try_assign_zeros(hist.wsum, cells, "histogram wsum"));
  FQ_TRY(try_assign_zeros(hist.count, cells, "histogram count"));
  return hist;
}

Result<AxisHist> accumulate_axis_sequential(const HistInput& in, std::uint32_t axis) {
  // The grid and the column of `axis` must both exist before either is read.
  if (axis >= in.matrix.grids.size()) return fail(CoreError::internal("axis has no grid"));
  if (axis >= in.matrix.data.size()) return fail(CoreError::internal("axis has no column"));
  const std::size_t n_bins = in.matrix.grids[axis].n_bins;
  const std::vector<std::uint8_t>& column = in.matrix.data[axis];
  FQ_ASSIGN_OR_RETURN(AxisHist out, AxisHist::try_zeros(in.n_leaves, n_bins));
  // Every index the loop reads is checked first, and the first bad row fails the whole axis. Rows
  // are summed in row-list order, which fixes the bits of every double sum.
  for (const std::uint32_t r : in.rows) {
    if (r >= column.size()) return fail(CoreError::internal("row out of column"));
    if (r >= in.leaf_map.size()) return fail(CoreError::internal("row out of leaf map"));
    if (r >= in.gh.g.size() || r >= in.gh.h.size()) return fail(CoreError::internal("row out of gradients"));
    if (!in.unit_weights && r >= in.weights.size()) return fail(CoreError::internal("row out of weights"));
    const std::size_t b = column[r];
    const std::size_t l = in.leaf_map[r];
    if (b >= n_bins || l >= in.n_leaves) {
      return fail(CoreError::internal("leaf or bin id out of histogram range"));
    }
    // Leaf-major index. With 10 bins, leaf 2 and bin 3, the cell is 3 + 10 * 2 = 23.
    const std::size_t i = b + n_bins * l;
    GhcCell& cell = out.ghc[i];
    cell.g += static_cast<double>(in.gh.g[r]);
    cell.h += static_cast<double>(in.gh.h[r]);
    // The count is checked before the increment, so it stops at the uint32 maximum rather than
    // wrapping to zero.
    if (cell.c == std::numeric_limits<std::uint32_t>::max()) return fail(CoreError::internal("bin count overflow"));
    ++cell.c;
    if (!in.unit_weights) out.wsum[i] += static_cast<double>(in.weights[r]);
  }
  // With unit weights the weight span is never read; each weight sum is set to the cell's row
  // count after the pass.
  if (in.unit_weights) {
    for (std::size_t i = 0; i < out.ghc.size(); ++i) out.wsum[i] = static_cast<double>(out.ghc[i].c);
  }
  return out;
}

Result<AxisHist> accumulate_axis(const HistInput& in, std::uint32_t axis) {
  // Lists of up to kHistSequentialMaxRows rows take one sequential pass. Longer lists take the
  // chunked path below.
  if (in.rows.size() <= kHistSequentialMaxRows) return accumulate_axis_sequential(in, axis);
  // Each chunk is a copy of the input restricted to kHistChunkRows consecutive rows, with the last
  // chunk shorter. For example, 40000 rows give 5 chunks: four of 8192 rows and one of 7232.
  const std::size_t n_chunks = par::chunk_count(in.rows.size(), kHistChunkRows);
  FQ_ASSIGN_OR_RETURN(std::vector<AxisHist> chunks, par::map<AxisHist>(n_chunks, [&](std::size_t c) {
                        HistInput part = in;
                        part.rows = in.rows.subspan(c * kHistChunkRows,
                                                    std::min(kHistChunkRows, in.rows.size() - c * kHistChunkRows));
                        return accumulate_axis_sequential(part, axis);
                      }));
  // Chunks are added into a fresh zeroed histogram in index order. The result therefore depends
  // only on the row list, not on how the pool scheduled the chunks.
  FQ_ASSIGN_OR_RETURN(AxisHist total, AxisHist::try_zeros(in.n_leaves, in.matrix.grids[axis].n_bins));
  for (const AxisHist& chunk : chunks) FQ_TRY(merge_chunk(total, chunk));
  return total;
}

Result<Hist> assemble_histogram(std::span<const AxisHist> per_axis, std::size_t n_leaves) {
  std::size_t n_bins = 0;
  // The level uses the widest axis's bin count; an empty `per_axis` yields zero axes and zero
  // bins.
  for (const AxisHist& a : per_axis) n_bins = std::max(n_bins, a.n_bins);
  FQ_ASSIGN_OR_RETURN(Hist hist, Hist::try_zeros(n_leaves, per_axis.size(), n_bins));
  for (std::size_t pos = 0; pos < per_axis.size(); ++pos) {
    const AxisHist& a = per_axis[pos];
    // Each axis must match `n_leaves` and have leaf-major vectors of n_leaves * n_bins cells,
    // which the copy below relies on.
    if (a.n_leaves != n_leaves || a.ghc.size() != a.n_leaves * a.n_bins || a.wsum.size() != a.ghc.size()) {
      return fail(CoreError::internal("axis histogram offset overflow"));
    }
    for (std::size_t l = 0; l < n_leaves; ++l) {
      // Start of the (leaf, position) row in the level layout. Bins from the axis's own count up
      // to `hist.n_bins` keep their zeros.
      const std::size_t dst = hist.cell(l, pos, 0);
      const std::size_t src = a.n_bins * l;
      if (dst + a.n_bins > hist.g.size()) return fail(CoreError::internal("histogram assembly offset overflow"));
      for (std::size_t b = 0; b < a.n_bins; ++b) {
        const GhcCell& c = a.ghc[src + b];
        hist.g[dst + b] = c.g;
        hist.h[dst + b] = c.h;
        hist.count[dst + b] = c.c;
        hist.wsum[dst + b] = a.wsum[src + b];
      }
    }
  }
  return hist;
}

Result<SiblingPlan> plan_sibling_subtraction(std::span<const std::uint32_t> rows,
                                             std::span<const std::uint8_t> leaf_map, unsigned level) {
  // Levels 1 to 7 give at most 128 nodes, which matches the 128-entry arrays of `PieceCounts` and
  // the tallies.
  if (level < 1 || level > 7) return fail(CoreError::internal("subtraction level out of range"));
  const std::size_t n_nodes = std::size_t{1} << level;
  // Node counts per fixed piece of the row list, in four interleaved tallies
  // so that runs of rows in one node do not wait on each other's increments.
  // Integer counts: the piece order cannot change the totals.
  PieceCounts piece_counts;
  FQ_TRY(guard_alloc("subtraction rows", [&] { piece_counts.resize(par::chunk_count(rows.size(), kSiblingPieceRows)); }));
  FQ_TRY(par::for_each_chunk<kSiblingPieceRows>(rows.size(), [&](std::size_t c, std::size_t begin, std::size_t end) -> Status {
    // Entry i goes to tally i & 3, and the four tallies are summed per node once the piece is
    // done.
    std::array<std::array<std::uint32_t, 128>, 4> tallies{};
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t r = rows[i];
      if (r >= leaf_map.size()) return fail(CoreError::internal("subtraction leaf_of_row row"));
      const std::size_t leaf = leaf_map[r];
      if (leaf >= n_nodes) return fail(CoreError::internal("subtraction child_count leaf"));
      ++tallies[i & 3][leaf];
    }
    for (std::size_t l = 0; l < n_nodes; ++l) {
      piece_counts[c][l] = tallies[0][l] + tallies[1][l] + tallies[2][l] + tallies[3][l];
    }
    return {};
  }));
  // The counting overload builds the plan from these exact counts.
  return plan_sibling_subtraction(rows, leaf_map, level, piece_counts);
}

Result<SiblingPlan> plan_sibling_subtraction(std::span<const std::uint32_t> rows,
                                             std::span<const std::uint8_t> leaf_map, unsigned level,
                                             const PieceCounts& piece_counts) {
  if (level < 1 || level > 7) return fail(CoreError::internal("subtraction level out of range"));
  const std::size_t n_nodes = std::size_t{1} << level;
  const std::size_t half = n_nodes / 2;
  const std::size_t n_pieces = par::chunk_count(rows.size(), kSiblingPieceRows);
  if (piece_counts.size() != n_pieces) return fail(CoreError::internal("subtraction piece counts shape"));
  // Node totals over all pieces, kept in uint64 so they cannot overflow however many pieces there
  // are.
  std::array<std::uint64_t, 128> counts{};
  for (const auto& pc : piece_counts) {
    for (std::size_t l = 0; l < n_nodes; ++l) counts[l] += pc[l];
  }
  SiblingPlan plan;
  // build[node] is 1 when that node's rows are kept, and the compaction loop below adds it to its
  // cursor.
  std::array<std::uint8_t, 256> build{};
  // Parent i has children i and i + half. For example, at level 2 parent 1 has children 1 and 3;
  // with 5 rows each, the tie picks child 1 as smaller.
  for (std::size_t i = 0; i < half; ++i) {
    const bool set_bit_smaller = counts[i + half] < counts[i];
    const std::size_t smaller = set_bit_smaller ? i + half : i;
    const std::size_t larger = set_bit_smaller ? i : i + half;
    plan.triples.push_back({i, smaller, larger});
    build[smaller] = 1;
  }
  // Where every piece's kept rows start in the output.
  std::vector<std::size_t> offsets(n_pieces + 1, 0);
  // Prefix sums of each piece's kept-row count. Pieces are compacted in row order, so
  // `smaller_rows` keeps the order of `rows`.
  for (std::size_t c = 0; c < n_pieces; ++c) {
    std::size_t kept = 0;
    for (const SiblingTriple& t : plan.triples) kept += piece_counts[c][t.smaller];
    offsets[c + 1] = offsets[c] + kept;
  }
  FQ_TRY(guard_alloc("subtraction rows", [&] { plan.smaller_rows.resize(offsets[n_pieces]); }));
  // Branch-free compaction: every row is written at the next free slot and
  // only a kept row advances it, so a dropped row is overwritten by the next
  // kept one. The loop stops at the piece's last kept row, so no write lands
  // in the next piece's slots; counts that disagree with the leaf map are a
  // defect caught before any write leaves the piece.
  FQ_TRY(par::for_each_chunk<kSiblingPieceRows>(rows.size(), [&](std::size_t c, std::size_t begin, std::size_t end) -> Status {
    // A piece with no kept rows writes nothing, so it never touches another piece's slots.
    const std::size_t expected = offsets[c + 1] - offsets[c];
    if (expected == 0) return {};
    std::size_t stop = end;
    while (stop > begin && build[leaf_map[rows[stop - 1]]] == 0) --stop;
    std::uint32_t* const out = plan.smaller_rows.data() + offsets[c];
    const std::uint8_t* const keep = build.data();
    const std::uint8_t* const leaf = leaf_map.data();
    std::size_t kept = 0;
    std::size_t i = begin;
    for (; i < stop && kept < expected; ++i) {
      const std::uint32_t r = rows[i];
      out[kept] = r;
      kept += keep[leaf[r]];
    }
    // The scan must end exactly at `stop` with exactly `expected` rows kept; otherwise the counts
    // do not describe the leaf map.
    if (i != stop || kept != expected) return fail(CoreError::internal("subtraction counts disagree with the leaf map"));
    return {};
  }));
  return plan;
}

Result<std::vector<std::size_t>> map_axes_to_parent(std::span<const std::uint32_t> axes,
                                                    std::span<const std::uint32_t> parent_axes) {
  std::vector<std::size_t> map;
  map.reserve(axes.size());
  for (const std::uint32_t a : axes) {
    // Linear search for each axis. A repeated parent axis resolves to its first position, and an
    // axis missing from `parent_axes` fails the call.
    const auto it = std::find(parent_axes.begin(), parent_axes.end(), a);
    if (it == parent_axes.end()) return fail(CoreError::internal("subtraction axis absent from parent admissible"));
    map.push_back(static_cast<std::size_t>(it - parent_axes.begin()));
  }
  return map;
}

Status subtract_sibling_into(Hist& child, const Hist& parent, std::span<const SiblingTriple> triples,
                             std::span<const std::size_t> axis_map) {
  // Each parent has exactly two children at the next level, so the child level must have twice the
  // parent's nodes.
  if (child.n_leaves != 2 * parent.n_leaves) {
    return fail(CoreError::shape_mismatch(fmt::cat("subtract_sibling_into: child n_leaves ", child.n_leaves,
                                                   " != 2\u00b7parent ", parent.n_leaves)));
  }
  if (child.n_axes != axis_map.size()) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("subtract_sibling_into: child n_axes ", child.n_axes, " != axis_map len ", axis_map.size())));
  }
  if (child.n_bins > parent.n_bins) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("subtract_sibling_into: child n_bins ", child.n_bins, " > parent n_bins ", parent.n_bins)));
  }
  // With no triples or no axes there is nothing to subtract, and `child` is left as it is.
  if (triples.empty() || axis_map.empty()) return {};
  // Only the child's bins are subtracted. The parent has at least as many bins, so every read
  // stays inside the parent's (node, axis) row.
  const std::size_t nb = child.n_bins;
  for (const SiblingTriple& t : triples) {
    if (t.parent >= parent.n_leaves) return fail(CoreError::internal("subtract_sibling parent offset"));
    if (t.smaller >= child.n_leaves) return fail(CoreError::internal("subtract_sibling smaller offset"));
    if (t.larger >= child.n_leaves) return fail(CoreError::internal("subtract_sibling larger offset"));
    for (std::size_t a = 0; a < child.n_axes; ++a) {
      const std::size_t m = axis_map[a];
      if (m >= parent.n_axes) return fail(CoreError::internal("subtract_sibling parent axis"));
      // Cell starts of the parent node at its mapped position and of both children at child
      // position a. The range checks below cover all nb bins before the loop writes any of them.
      const std::size_t p0 = parent.cell(t.parent, m, 0);
      const std::size_t s0 = child.cell(t.smaller, a, 0);
      const std::size_t b0 = child.cell(t.larger, a, 0);
      if (p0 + nb > parent.g.size() || p0 + nb > parent.h.size() || p0 + nb > parent.wsum.size() ||
          p0 + nb > parent.count.size()) {
        return fail(CoreError::internal("subtract_sibling parent g"));
      }
      if (s0 + nb > child.g.size() || b0 + nb > child.g.size() || s0 + nb > child.count.size() ||
          b0 + nb > child.count.size() || b0 + nb > child.h.size() || b0 + nb > child.wsum.size()) {
        return fail(CoreError::internal("subtract_sibling g cell"));
      }
      for (std::size_t k = 0; k < nb; ++k) {
        const std::size_t P = p0 + k, S = s0 + k, B = b0 + k;
        child.g[B] = parent.g[P] - child.g[S];
        child.h[B] = parent.h[P] - child.h[S];
        child.wsum[B] = parent.wsum[P] - child.wsum[S];
        // The count is checked before it is written, but the cell's g, h and wsum are already set.
        // A failure therefore leaves the cells filled so far in place.
        if (parent.count[P] < child.count[S]) return fail(CoreError::internal("subtract_sibling count underflow"));
        child.count[B] = parent.count[P] - child.count[S];
      }
    }
  }
  return {};
}

}  // namespace fq::engine
