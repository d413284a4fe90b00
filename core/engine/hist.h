// Level histograms: per (node, axis, bin) sums of gradient, hessian and row
// weight, and row counts, for one level of the oblivious tree being grown.
//
// Split search never reads rows; it reads these sums. Sums are float64 over
// float32 per-row inputs, so that sibling subtraction (parent minus built
// child) stays accurate, and every sum is taken in a fixed order:
//
//   - one axis over <= 32767 rows: one sequential pass in row-list order;
//   - over more rows: consecutive chunks of 8192 rows, each summed
//     sequentially from zero, then added chunk by chunk, in chunk order, into
//     a zeroed histogram.
//
// The order depends on the row list only, never on the thread count, so a
// histogram is bit-identical for any number of threads. Counts are exact.
//
// Layout of `Hist`: one flat array per statistic, cell index
//   ((leaf * n_axes) + position) * n_bins + bin
// where `position` is the axis's index in the level's candidate list, so the
// split search scans the bins of one (node, axis) pair contiguously. `n_bins`
// is the largest bin count among the level's axes; cells at or above an
// axis's own bin count stay zero.
//
// `accumulate_axis_sequential` and `accumulate_axis` are the plain reference
// kernels; `build_histogram` computes the same sums with a blocked kernel that
// walks the rows once for several axes at a time, on scalar, 128-bit or
// 256-bit adds by instruction-set level.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cpu.h"
#include "core/data/bin.h"
#include "core/error.h"
#include "core/loss/grad_hess.h"

namespace fq::engine {

// Rows above this count are accumulated in chunks of `kHistChunkRows`.
inline constexpr std::size_t kHistSequentialMaxRows = 32767;
inline constexpr std::size_t kHistChunkRows = 8192;

struct GhcCell {
  double g = 0.0;
  double h = 0.0;
  std::uint32_t c = 0;
  bool operator==(const GhcCell&) const = default;
};

// One axis of one level, built by one worker. Cell index = bin + n_bins * leaf.
struct AxisHist {
  std::size_t n_leaves = 0;
  std::size_t n_bins = 0;
  std::vector<GhcCell> ghc;
  std::vector<double> wsum;

  static Result<AxisHist> try_zeros(std::size_t n_leaves, std::size_t n_bins);
  bool operator==(const AxisHist&) const = default;
};

struct Hist {
  std::vector<double> g;
  std::vector<double> h;
  std::vector<double> wsum;
  std::vector<std::uint32_t> count;
  std::size_t n_leaves = 0;
  std::size_t n_axes = 0;
  std::size_t n_bins = 0;

  static Result<Hist> try_zeros(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins);

  // Callers index within the shape; no bounds check.
  std::size_t cell(std::size_t leaf, std::size_t position, std::size_t bin) const {
    return ((leaf * n_axes) + position) * n_bins + bin;
  }
  bool operator==(const Hist&) const = default;
};

// The rows, leaf map and per-row statistics a histogram is built from.
// `weights` is read only when `unit_weights` is false; with unit weights the
// weight sum of a cell is its count.
struct HistInput {
  const data::BinnedMatrix& matrix;
  const loss::GradHess& gh;
  std::span<const std::uint32_t> rows;
  std::span<const std::uint8_t> leaf_map;  // one node index per matrix row
  std::size_t n_leaves = 1;
  std::span<const float> weights;
  bool unit_weights = true;
};

// One axis over `in.rows`, single-threaded, in row-list order.
Result<AxisHist> accumulate_axis_sequential(const HistInput& in, std::uint32_t axis);

// One axis over `in.rows` with the chunking rule above; chunks run on the
// thread pool.
Result<AxisHist> accumulate_axis(const HistInput& in, std::uint32_t axis);

// All candidate axes of a level, assembled in the order of `axes`, on the
// widest adds at or below `isa`; without `isa`, at `detected_isa()`. Every
// width gives the same bits.
Result<Hist> build_histogram(const HistInput& in, std::span<const std::uint32_t> axes);
Result<Hist> build_histogram(const HistInput& in, std::span<const std::uint32_t> axes, Isa isa);

// Copies per-axis histograms (in candidate order) into a level `Hist`.
Result<Hist> assemble_histogram(std::span<const AxisHist> per_axis, std::size_t n_leaves);

// A parent node with its two children at the next level: the smaller child is
// built from rows, the larger one is parent minus smaller.
struct SiblingTriple {
  std::size_t parent = 0;
  std::size_t smaller = 0;
  std::size_t larger = 0;
  bool operator==(const SiblingTriple&) const = default;
};

// Which child of every parent to build at level `level` (>= 1), and the rows
// of those children in the order of `rows`.
struct SiblingPlan {
  std::vector<SiblingTriple> triples;
  std::vector<std::uint32_t> smaller_rows;
};

// Node counts of a row list, one array per piece of kSiblingPieceRows
// consecutive entries (the last piece may be shorter).
inline constexpr std::size_t kSiblingPieceRows = 65536;
using PieceCounts = std::vector<std::array<std::uint32_t, 128>>;

// Parent i of level - 1 has children i (new bit clear) and i + 2^(level-1)
// (new bit set); the child with the bit set is built only when it has
// strictly fewer rows, so ties build the child without the new bit.
Result<SiblingPlan> plan_sibling_subtraction(std::span<const std::uint32_t> rows,
                                             std::span<const std::uint8_t> leaf_map, unsigned level);

// The same plan from node counts already taken over `rows` (by whoever last
// wrote the leaf map), which must be exact and cover every piece; the rows
// are then trusted to lie inside the leaf map.
Result<SiblingPlan> plan_sibling_subtraction(std::span<const std::uint32_t> rows,
                                             std::span<const std::uint8_t> leaf_map, unsigned level,
                                             const PieceCounts& piece_counts);

// The parent-level position of every axis of `axes`.
Result<std::vector<std::size_t>> map_axes_to_parent(std::span<const std::uint32_t> axes,
                                                    std::span<const std::uint32_t> parent_axes);

// Fills every larger child of `child` as parent minus smaller child.
// `axis_map[a]` is the parent position of child position a.
Status subtract_sibling_into(Hist& child, const Hist& parent, std::span<const SiblingTriple> triples,
                             std::span<const std::size_t> axis_map);

}  // namespace fq::engine
