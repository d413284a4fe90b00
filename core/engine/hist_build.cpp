// The blocked histogram kernel behind `build_histogram`.
//
// It computes exactly the sums of `accumulate_axis` (same per-cell order,
// same chunking, same merge order) but walks the row list once per block of
// up to kMaxBlock axes: each row's gradient, hessian, weight and node are
// loaded once and added to every axis of the block, and the independent
// per-axis updates overlap in the pipeline. A chunk is accumulated into a
// scratch histogram and merged into the axis total before the next chunk, so
// the rows of a chunk stay in cache while every axis of the block reads them.
//
// Checks: one pass over the rows up front validates every row and node index;
// bin codes are only tracked (a running maximum per axis and chunk) and
// checked after the chunk, which is safe because the scratch has a cell for
// every uint8 code.
#include <algorithm>
#include <array>
#include <limits>

#include "core/engine/hist.h"
#include "core/format.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

// Wider blocks share more row loads but overflow L1 with their scratch
// histograms; two axes measured best.
constexpr std::size_t kMaxBlock = 2;
constexpr std::size_t kCheckChunk = 65536;

struct RowStats {
  const float* g;
  const float* h;
  const float* w;
  const std::uint8_t* leaf;
};

// One axis of a block: its column and its scratch.
struct Lane {
  const std::uint8_t* col = nullptr;
  GhcCell* acc = nullptr;
  double* wacc = nullptr;
};

// Scratch cell of (bin b, node l) is (b << shift) + l with 2^shift >= the
// node count: a shift and an add instead of a multiply per row and axis, and
// every uint8 code lands inside the 256 << shift cells.
//
//   shift 2 (4 nodes):  b=0: l0 l1 l2 l3 | b=1: l0 l1 l2 l3 | ...
template <std::size_t K, bool kUnit, bool kOneLeaf>
void accumulate_rows(std::span<const std::uint32_t> rows, const RowStats& s, unsigned shift,
                     const std::array<Lane, kMaxBlock>& lanes, std::array<unsigned, kMaxBlock>& bin_max) {
  const std::uint8_t* col[K];
  GhcCell* acc[K];
  double* wacc[K];
  unsigned bmax[K];
  for (std::size_t k = 0; k < K; ++k) {
    col[k] = lanes[k].col;
    acc[k] = lanes[k].acc;
    wacc[k] = lanes[k].wacc;
    bmax[k] = 0;
  }
  for (const std::uint32_t r : rows) {
    const double gr = static_cast<double>(s.g[r]);
    const double hr = static_cast<double>(s.h[r]);
    [[maybe_unused]] double wr = 0.0;
    if constexpr (!kUnit) wr = static_cast<double>(s.w[r]);
    [[maybe_unused]] std::size_t l = 0;
    if constexpr (!kOneLeaf) l = s.leaf[r];
#pragma GCC unroll 2
    for (std::size_t k = 0; k < K; ++k) {
      const unsigned b = col[k][r];
      bmax[k] = std::max(bmax[k], b);
      std::size_t i = b;
      if constexpr (!kOneLeaf) i = (i << shift) + l;
      GhcCell& cell = acc[k][i];
      cell.g += gr;
      cell.h += hr;
      ++cell.c;
      if constexpr (!kUnit) wacc[k][i] += wr;
    }
  }
  for (std::size_t k = 0; k < K; ++k) bin_max[k] = bmax[k];
}

using Kernel = void (*)(std::span<const std::uint32_t>, const RowStats&, unsigned, const std::array<Lane, kMaxBlock>&,
                        std::array<unsigned, kMaxBlock>&);

template <std::size_t K>
Kernel pick_for(bool unit, bool one_leaf) {
  if (unit) return one_leaf ? accumulate_rows<K, true, true> : accumulate_rows<K, true, false>;
  return one_leaf ? accumulate_rows<K, false, true> : accumulate_rows<K, false, false>;
}

Kernel pick_kernel(std::size_t k, bool unit, bool one_leaf) {
  switch (k) {
    case 1:
      return pick_for<1>(unit, one_leaf);
    default:
      return pick_for<2>(unit, one_leaf);
  }
}

unsigned node_shift(std::size_t n_leaves) {
  unsigned shift = 0;
  while ((std::size_t{1} << shift) < n_leaves) ++shift;
  return shift;
}

struct Scratch {
  std::vector<GhcCell> ghc;
  std::vector<double> wsum;
};

Status make_scratch(Scratch& s, unsigned shift, bool unit) {
  try {
    s.ghc.assign(std::size_t{256} << shift, GhcCell{});
    if (!unit) s.wsum.assign(std::size_t{256} << shift, 0.0);
  } catch (...) {
    return fail(CoreError::internal("axis histogram ghc allocation failed"));
  }
  return {};
}

// Adds the scratch into `total` (cell bin + n_bins * leaf) and clears it for
// the next chunk. Merging the only chunk into a zeroed total is a copy: sums
// that start at +0 never hold -0, and 0 + x == x for every other x. Counts
// cannot overflow: the caller refuses row lists longer than uint32 counts.
void merge_and_clear(AxisHist& total, Scratch& s, unsigned shift, bool unit) {
  const std::size_t nb = total.n_bins;
  for (std::size_t l = 0; l < total.n_leaves; ++l) {
    GhcCell* t = total.ghc.data() + nb * l;
    for (std::size_t b = 0; b < nb; ++b) {
      GhcCell& c = s.ghc[(b << shift) + l];
      t[b].g += c.g;
      t[b].h += c.h;
      t[b].c += c.c;
      c = GhcCell{};
    }
    if (!unit) {
      double* tw = total.wsum.data() + nb * l;
      for (std::size_t b = 0; b < nb; ++b) {
        double& cw = s.wsum[(b << shift) + l];
        tw[b] += cw;
        cw = 0.0;
      }
    }
  }
}

void finish_unit_weights(AxisHist& a) {
  for (std::size_t i = 0; i < a.ghc.size(); ++i) a.wsum[i] = static_cast<double>(a.ghc[i].c);
}

struct Prepared {
  const HistInput& in;
  std::span<const std::uint32_t> axes;
  RowStats stats;
  std::size_t n_chunks = 1;
  std::size_t chunk_rows = 0;
  unsigned shift = 0;
};

std::span<const std::uint32_t> chunk_rows(const Prepared& p, std::size_t c) {
  const std::size_t begin = c * p.chunk_rows;
  return p.in.rows.subspan(begin, std::min(p.chunk_rows, p.in.rows.size() - begin));
}

// Axes [first, first + k) over every chunk in order, merged chunk by chunk.
Result<std::vector<AxisHist>> build_block(const Prepared& p, std::size_t first, std::size_t k) {
  std::vector<AxisHist> totals;
  std::vector<Scratch> scratch(k);
  std::array<Lane, kMaxBlock> lanes{};
  totals.reserve(k);
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint32_t axis = p.axes[first + j];
    const std::size_t n_bins = p.in.matrix.grids[axis].n_bins;
    FQ_ASSIGN_OR_RETURN(AxisHist t, AxisHist::try_zeros(p.in.n_leaves, n_bins));
    FQ_TRY(make_scratch(scratch[j], p.shift, p.in.unit_weights));
    lanes[j] = Lane{p.in.matrix.data[axis].data(), scratch[j].ghc.data(), scratch[j].wsum.data()};
    totals.push_back(std::move(t));
  }
  const Kernel kernel = pick_kernel(k, p.in.unit_weights, p.in.n_leaves == 1);
  std::array<unsigned, kMaxBlock> bin_max{};
  for (std::size_t c = 0; c < p.n_chunks; ++c) {
    kernel(chunk_rows(p, c), p.stats, p.shift, lanes, bin_max);
    for (std::size_t j = 0; j < k; ++j) {
      if (bin_max[j] >= totals[j].n_bins) return fail(CoreError::internal("leaf or bin id out of histogram range"));
      merge_and_clear(totals[j], scratch[j], p.shift, p.in.unit_weights);
    }
  }
  if (p.in.unit_weights) {
    for (AxisHist& t : totals) finish_unit_weights(t);
  }
  return totals;
}

// Fewer axes than threads: chunks of one axis run in parallel, a window of
// them at a time, and are merged in chunk order after each window.
Result<std::vector<AxisHist>> build_by_chunks(const Prepared& p) {
  const std::size_t n_axes = p.axes.size();
  const std::size_t window = std::max<std::size_t>(1, (static_cast<std::size_t>(par::threads()) + n_axes - 1) / n_axes);
  std::vector<AxisHist> totals;
  totals.reserve(n_axes);
  for (const std::uint32_t axis : p.axes) {
    FQ_ASSIGN_OR_RETURN(AxisHist t, AxisHist::try_zeros(p.in.n_leaves, p.in.matrix.grids[axis].n_bins));
    totals.push_back(std::move(t));
  }
  std::vector<Scratch> scratch(n_axes * window);
  for (std::size_t a = 0; a < n_axes; ++a) {
    for (std::size_t w = 0; w < window; ++w) FQ_TRY(make_scratch(scratch[a * window + w], p.shift, p.in.unit_weights));
  }
  const Kernel kernel = pick_kernel(1, p.in.unit_weights, p.in.n_leaves == 1);
  for (std::size_t c0 = 0; c0 < p.n_chunks; c0 += window) {
    const std::size_t in_window = std::min(window, p.n_chunks - c0);
    FQ_TRY(par::for_each(n_axes * in_window, [&](std::size_t task) -> Status {
      const std::size_t a = task / in_window;
      const std::size_t w = task % in_window;
      Scratch& s = scratch[a * window + w];
      std::array<Lane, kMaxBlock> lanes{};
      lanes[0] = Lane{p.in.matrix.data[p.axes[a]].data(), s.ghc.data(), s.wsum.data()};
      std::array<unsigned, kMaxBlock> bin_max{};
      kernel(chunk_rows(p, c0 + w), p.stats, p.shift, lanes, bin_max);
      if (bin_max[0] >= totals[a].n_bins) return fail(CoreError::internal("leaf or bin id out of histogram range"));
      return {};
    }));
    FQ_TRY(par::for_each(n_axes, [&](std::size_t a) -> Status {
      for (std::size_t w = 0; w < in_window; ++w) {
        merge_and_clear(totals[a], scratch[a * window + w], p.shift, p.in.unit_weights);
      }
      return {};
    }));
  }
  if (p.in.unit_weights) {
    for (AxisHist& t : totals) finish_unit_weights(t);
  }
  return totals;
}

// Validates every row once, so the kernel needs no per-row checks.
Status check_rows(const HistInput& in, std::uint32_t& max_row) {
  const std::size_t n_parts = par::chunk_count(in.rows.size(), kCheckChunk);
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> maxima, par::map<std::uint32_t>(n_parts, [&](std::size_t c) -> Result<std::uint32_t> {
    const auto part = in.rows.subspan(c * kCheckChunk, std::min(kCheckChunk, in.rows.size() - c * kCheckChunk));
    std::uint32_t m = 0;
    for (const std::uint32_t r : part) m = std::max(m, r);
    if (m >= in.leaf_map.size()) return fail(CoreError::internal("row out of leaf map"));
    if (m >= in.gh.g.size() || m >= in.gh.h.size()) return fail(CoreError::internal("row out of gradients"));
    if (!in.unit_weights && m >= in.weights.size()) return fail(CoreError::internal("row out of weights"));
    unsigned leaf_max = 0;
    for (const std::uint32_t r : part) leaf_max = std::max<unsigned>(leaf_max, in.leaf_map[r]);
    if (leaf_max >= in.n_leaves) return fail(CoreError::internal("leaf or bin id out of histogram range"));
    return m;
  }));
  max_row = 0;
  for (const std::uint32_t m : maxima) max_row = std::max(max_row, m);
  return {};
}

}  // namespace

Result<Hist> build_histogram(const HistInput& in, std::span<const std::uint32_t> axes) {
  for (const std::uint32_t a : axes) {
    if (a >= in.matrix.grids.size()) return fail(CoreError::internal("axis has no grid"));
    if (a >= in.matrix.data.size()) return fail(CoreError::internal("axis has no column"));
  }
  if (in.n_leaves == 0 || in.n_leaves > 256) return fail(CoreError::internal("leaf or bin id out of histogram range"));
  if (in.rows.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::internal("axis histogram chunk count overflow"));
  }
  std::uint32_t max_row = 0;
  if (!in.rows.empty()) {
    FQ_TRY(check_rows(in, max_row));
    for (const std::uint32_t a : axes) {
      if (max_row >= in.matrix.data[a].size()) return fail(CoreError::internal("row out of column"));
    }
  }
  Prepared p{in, axes, RowStats{in.gh.g.data(), in.gh.h.data(), in.weights.data(), in.leaf_map.data()}};
  p.chunk_rows = in.rows.size() > kHistSequentialMaxRows ? kHistChunkRows : std::max<std::size_t>(in.rows.size(), 1);
  p.n_chunks = par::chunk_count(in.rows.size(), p.chunk_rows);
  p.shift = node_shift(in.n_leaves);

  const std::size_t threads = static_cast<std::size_t>(par::threads());
  std::vector<AxisHist> per_axis;
  if (axes.size() < threads && p.n_chunks > 1 && !par::in_parallel_region()) {
    FQ_ASSIGN_OR_RETURN(per_axis, build_by_chunks(p));
  } else {
    // Blocks as wide as kMaxBlock while that still gives every thread a block.
    const std::size_t width = std::clamp<std::size_t>(axes.size() / std::max<std::size_t>(threads, 1), 1, kMaxBlock);
    const std::size_t n_blocks = par::chunk_count(axes.size(), width);
    FQ_ASSIGN_OR_RETURN(std::vector<std::vector<AxisHist>> blocks,
                        par::map<std::vector<AxisHist>>(n_blocks, [&](std::size_t b) {
                          const std::size_t first = b * width;
                          return build_block(p, first, std::min(width, axes.size() - first));
                        }));
    per_axis.reserve(axes.size());
    for (auto& block : blocks) {
      for (AxisHist& a : block) per_axis.push_back(std::move(a));
    }
  }
  return assemble_histogram(per_axis, in.n_leaves);
}

}  // namespace fq::engine
