// The fast histogram kernel behind `build_histogram`.
//
// It computes exactly the sums of `accumulate_axis` (same per-cell order,
// same chunking, same merge order) with less work per row and axis:
//
//   - the rows are walked once per block of up to kMaxBlock axes, so a row's
//     gradient, hessian and weight are loaded and widened once for the block;
//   - a scratch cell holds the four sums of one (bin, node) side by side and
//     one 256-bit vector add (Avx and above), two 128-bit ones (Sse2) or four
//     scalar ones (Scalar) update them all;
//   - a contiguous row list of one node (rows first..first+n-1, the level-0
//     full-row case) reads the per-row statistics in place. Any other list is
//     first gathered, chunk by chunk, into packed arrays grouped by node:
//     inside a chunk the rows of the first node come first, in row-list
//     order, then those of the next node, and so on. A cell only ever sees
//     rows of its own node, so it receives the same rows in the same order as
//     in the row list, and the kernel never reads a node index: every run is
//     a one-node run over a 256-cell scratch that stays in L1;
//   - a chunk is summed into the scratch from zero and added into the level
//     `Hist` cell by cell before the next chunk, in chunk order.
//
// Checks: every row and node index is validated before a kernel reads it, by
// one pass up front over a list that may be contiguous, else by the gather of
// each chunk; bin codes are checked after each chunk from the scratch counts
// of the cells at or above the axis's bin count (the scratch has a cell for
// every uint8 code, so an out-of-range code is counted, never written out of
// bounds).
#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "core/engine/hist.h"
#include "core/format.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

constexpr std::size_t kMaxBlock = 4;
constexpr std::size_t kCheckChunk = 65536;
// Scratch bytes of one block: a 32 KiB L1 data cache. Four axes (8 KiB of
// one-node scratch each) measured best; eight spill to L2 and lose more than
// the shared row loads gain.
constexpr std::size_t kBlockScratchBytes = 32 * 1024;
constexpr std::size_t kCodes = 256;

// A scratch cell holds the four running sums of one (bin, node): g, h, the
// count and the weight. Vector adds of (g, h, 1, w) update all four; each lane
// is an ordinary IEEE double addition, so the sums carry the same bits as
// scalar code, and the count, a sum of ones over at most 32767 rows, is exact.
using Sums = double __attribute__((vector_size(32), may_alias));
using Pair = double __attribute__((vector_size(16), may_alias));
struct alignas(32) Cell {
  double g = 0.0, h = 0.0, c = 0.0, w = 0.0;
};

// Where the kernel reads the statistics of the rows of a run. Run position i
// is matrix row first + i in the contiguous case, rows[i] otherwise.
struct RowSource {
  std::uint32_t first = 0;
  const std::uint32_t* rows = nullptr;
  // Contiguous case: indexed by matrix row.
  const float* g = nullptr;
  const float* h = nullptr;
  const float* w = nullptr;
  // Gathered case: indexed by position; g, h of position i at 2i and 2i + 1.
  const float* gh_pair = nullptr;
  const float* pw = nullptr;
};

// Positions [begin, end) of a one-node run into the 256-cell scratches of K
// axes. kLanes 4 adds a cell's four sums with one 256-bit vector add, kLanes
// 2 with two 128-bit adds, (g, h) and (count, w), and kLanes 1 one by one;
// each sum gets the same additions in the same order either way.
template <std::size_t K, bool kUnit, bool kContiguous, int kLanes>
[[gnu::always_inline]] inline void accumulate_body(const RowSource& src, std::size_t begin, std::size_t end,
                                                   const std::uint8_t* const* cols, Cell* const* scratch) {
  const std::uint8_t* col[K];
  Cell* acc[K];
  for (std::size_t k = 0; k < K; ++k) {
    col[k] = cols[k];
    acc[k] = scratch[k];
  }
  const std::uint32_t first = src.first;
  const std::uint32_t* const rows = src.rows;
  const float* const g = src.g;
  const float* const h = src.h;
  const float* const w = src.w;
  const float* const gh_pair = src.gh_pair;
  const float* const pw = src.pw;
  for (std::size_t i = begin; i < end; ++i) {
    std::size_t r = 0;
    double gr = 0.0;
    double hr = 0.0;
    double wr = 0.0;
    if constexpr (kContiguous) {
      r = first + i;
      gr = static_cast<double>(g[r]);
      hr = static_cast<double>(h[r]);
      if constexpr (!kUnit) wr = static_cast<double>(w[r]);
    } else {
      r = rows[i];
      gr = static_cast<double>(gh_pair[2 * i]);
      hr = static_cast<double>(gh_pair[2 * i + 1]);
      if constexpr (!kUnit) wr = static_cast<double>(pw[i]);
    }
    if constexpr (kLanes == 4) {
      const Sums v{gr, hr, 1.0, wr};
#pragma GCC unroll 4
      for (std::size_t k = 0; k < K; ++k) *reinterpret_cast<Sums*>(&acc[k][col[k][r]]) += v;
    } else if constexpr (kLanes == 2) {
      const Pair gh{gr, hr};
      const Pair cw{1.0, wr};
#pragma GCC unroll 4
      for (std::size_t k = 0; k < K; ++k) {
        Pair* cell = reinterpret_cast<Pair*>(&acc[k][col[k][r]]);
        cell[0] += gh;
        cell[1] += cw;
      }
    } else {
#pragma GCC unroll 4
      for (std::size_t k = 0; k < K; ++k) {
        Cell& cell = acc[k][col[k][r]];
        cell.g += gr;
        cell.h += hr;
        cell.c += 1.0;
        if constexpr (!kUnit) cell.w += wr;
      }
    }
  }
}

using Kernel = void (*)(const RowSource&, std::size_t, std::size_t, const std::uint8_t* const*, Cell* const*);

#if FQ_X86
template <std::size_t K, bool kUnit, bool kContiguous>
[[gnu::target("avx")]] void accumulate_avx(const RowSource& src, std::size_t begin, std::size_t end,
                                           const std::uint8_t* const* cols, Cell* const* scratch) {
  accumulate_body<K, kUnit, kContiguous, 4>(src, begin, end, cols, scratch);
}

template <std::size_t K, bool kUnit, bool kContiguous>
[[gnu::target("sse2")]] void accumulate_sse2(const RowSource& src, std::size_t begin, std::size_t end,
                                             const std::uint8_t* const* cols, Cell* const* scratch) {
  accumulate_body<K, kUnit, kContiguous, 2>(src, begin, end, cols, scratch);
}
#endif

template <std::size_t K, bool kUnit, bool kContiguous>
void accumulate_scalar(const RowSource& src, std::size_t begin, std::size_t end, const std::uint8_t* const* cols,
                       Cell* const* scratch) {
  accumulate_body<K, kUnit, kContiguous, 1>(src, begin, end, cols, scratch);
}

template <std::size_t K, bool kUnit, bool kContiguous>
Kernel width_for(Isa isa) {
#if FQ_X86
  if (isa >= Isa::Avx) return accumulate_avx<K, kUnit, kContiguous>;
  if (isa >= Isa::Sse2) return accumulate_sse2<K, kUnit, kContiguous>;
#else
  (void)isa;
#endif
  return accumulate_scalar<K, kUnit, kContiguous>;
}

template <std::size_t K>
Kernel pick_for(Isa isa, bool unit, bool contiguous) {
  if (unit) return contiguous ? width_for<K, true, true>(isa) : width_for<K, true, false>(isa);
  return contiguous ? width_for<K, false, true>(isa) : width_for<K, false, false>(isa);
}

Kernel pick_kernel(Isa isa, std::size_t k, bool unit, bool contiguous) {
  switch (k) {
    case 1:
      return pick_for<1>(isa, unit, contiguous);
    case 2:
      return pick_for<2>(isa, unit, contiguous);
    case 3:
      return pick_for<3>(isa, unit, contiguous);
    default:
      return pick_for<4>(isa, unit, contiguous);
  }
}

// The nodes present in the row list, numbered 0..n_slots-1 in node order.
struct Slots {
  std::array<std::uint16_t, 256> leaf_of_slot{};
  std::size_t n_slots = 0;
};

// The per-position statistics of a gathered row list, and where the run of
// every (chunk, node) starts: runs[c * (n_leaves + 1) + l], with the chunk's
// end at l = n_leaves.
struct Gathered {
  std::unique_ptr<std::uint32_t[]> rows;
  std::unique_ptr<float[]> gh_pair;
  std::unique_ptr<float[]> w;
  std::vector<std::size_t> runs;
};

// Everything the blocks share for one level.
struct Level {
  Level(const HistInput& input, std::span<const std::uint32_t> level_axes, Isa kernel_isa)
      : in(input), axes(level_axes), isa(kernel_isa) {}

  const HistInput& in;
  std::span<const std::uint32_t> axes;
  Isa isa = Isa::Scalar;
  RowSource src{};
  Slots slots{};
  bool contiguous = false;  // one node, rows first..first+n-1: no gather
  std::size_t n_chunks = 1;
  std::size_t chunk_rows = 0;
  // The runs of chunk c: slot s covers [runs[i], runs[i + 1]) with
  // i = c * run_stride + run_of_slot[s].
  std::vector<std::size_t> runs;
  std::size_t run_stride = 2;
  std::array<std::uint16_t, 256> run_of_slot{};

  Kernel kernel(std::size_t k) const { return pick_kernel(isa, k, in.unit_weights, contiguous); }
  std::size_t n_bins(std::size_t position) const { return in.matrix.grids[axes[position]].n_bins; }
  const std::uint8_t* column(std::size_t position) const { return in.matrix.data[axes[position]].data(); }
  std::size_t scratch_cells() const { return slots.n_slots * kCodes; }
  std::pair<std::size_t, std::size_t> run(std::size_t c, std::size_t slot) const {
    const std::size_t* r = runs.data() + c * run_stride + run_of_slot[slot];
    return {r[0], r[1]};
  }
};

Status make_scratch(std::vector<Cell>& s, std::size_t cells) {
  FQ_TRY(guard_alloc("axis histogram ghc", [&] { s.assign(cells, Cell{}); }));
  return {};
}

// Every run of chunk `c` into the scratches of K axes (slot s at s * 256).
void accumulate_chunk(const Level& lv, Kernel kernel, std::size_t c, const std::uint8_t* const* cols,
                      std::span<std::vector<Cell>> scratch) {
  std::array<Cell*, kMaxBlock> lanes{};
  for (std::size_t slot = 0; slot < lv.slots.n_slots; ++slot) {
    for (std::size_t j = 0; j < scratch.size(); ++j) lanes[j] = scratch[j].data() + slot * kCodes;
    const auto [begin, end] = lv.run(c, slot);
    kernel(lv.src, begin, end, cols, lanes.data());
  }
}

// Adds the scratch of the axis at `position` into `hist` and clears it for the
// next chunk. A code at or above the axis's bin count was counted in its
// scratch cell and is reported here; below it, the first chunk lands on
// zeros: 0 + x == x for every sum the scratch can hold (a sum started at +0 is
// never -0). Counts cannot overflow: the caller refuses row lists longer than
// uint32 counts. With unit weights the weight sums are filled from the counts
// at the end instead.
Status merge_and_clear(Hist& hist, std::size_t position, std::size_t n_bins, const Slots& slots, std::span<Cell> s,
                       bool unit) {
  for (std::size_t slot = 0; slot < slots.n_slots; ++slot) {
    Cell* cells = s.data() + slot * kCodes;
    for (std::size_t b = n_bins; b < kCodes; ++b) {
      if (cells[b].c != 0.0) return fail(CoreError::internal("leaf or bin id out of histogram range"));
    }
    const std::size_t base = hist.cell(slots.leaf_of_slot[slot], position, 0);
    double* g = hist.g.data() + base;
    double* h = hist.h.data() + base;
    double* wsum = hist.wsum.data() + base;
    std::uint32_t* count = hist.count.data() + base;
    for (std::size_t b = 0; b < n_bins; ++b) {
      g[b] += cells[b].g;
      h[b] += cells[b].h;
      count[b] += static_cast<std::uint32_t>(cells[b].c);
      if (!unit) wsum[b] += cells[b].w;
      cells[b] = Cell{};
    }
  }
  return {};
}

void finish_unit_weights(const Level& lv, Hist& hist, std::size_t first, std::size_t k) {
  if (!lv.in.unit_weights) return;
  for (std::size_t position = first; position < first + k; ++position) {
    for (std::size_t slot = 0; slot < lv.slots.n_slots; ++slot) {
      const std::size_t base = hist.cell(lv.slots.leaf_of_slot[slot], position, 0);
      for (std::size_t b = 0; b < lv.n_bins(position); ++b) {
        hist.wsum[base + b] = static_cast<double>(hist.count[base + b]);
      }
    }
  }
}

// Positions [first, first + k) over every chunk in order.
Status build_block(const Level& lv, Hist& hist, std::size_t first, std::size_t k) {
  std::array<std::vector<Cell>, kMaxBlock> scratch;
  std::array<const std::uint8_t*, kMaxBlock> cols{};
  for (std::size_t j = 0; j < k; ++j) {
    FQ_TRY(make_scratch(scratch[j], lv.scratch_cells()));
    cols[j] = lv.column(first + j);
  }
  const Kernel kernel = lv.kernel(k);
  for (std::size_t c = 0; c < lv.n_chunks; ++c) {
    accumulate_chunk(lv, kernel, c, cols.data(), std::span(scratch).first(k));
    for (std::size_t j = 0; j < k; ++j) {
      FQ_TRY(merge_and_clear(hist, first + j, lv.n_bins(first + j), lv.slots, scratch[j], lv.in.unit_weights));
    }
  }
  finish_unit_weights(lv, hist, first, k);
  return {};
}

// Fewer axes than threads: chunks of one axis run in parallel, a window of
// them at a time, and are merged in chunk order after each window.
Status build_by_chunks(const Level& lv, Hist& hist) {
  const std::size_t n_axes = lv.axes.size();
  const std::size_t window = std::max<std::size_t>(1, (static_cast<std::size_t>(par::threads()) + n_axes - 1) / n_axes);
  std::vector<std::vector<Cell>> scratch(n_axes * window);
  for (std::vector<Cell>& s : scratch) FQ_TRY(make_scratch(s, lv.scratch_cells()));
  const Kernel kernel = lv.kernel(1);
  for (std::size_t c0 = 0; c0 < lv.n_chunks; c0 += window) {
    const std::size_t in_window = std::min(window, lv.n_chunks - c0);
    FQ_TRY(par::for_each(n_axes * in_window, [&](std::size_t task) -> Status {
      const std::size_t a = task / in_window;
      const std::size_t w = task % in_window;
      const std::uint8_t* col = lv.column(a);
      accumulate_chunk(lv, kernel, c0 + w, &col, std::span(scratch).subspan(a * window + w, 1));
      return {};
    }));
    FQ_TRY(par::for_each(n_axes, [&](std::size_t a) -> Status {
      for (std::size_t w = 0; w < in_window; ++w) {
        FQ_TRY(merge_and_clear(hist, a, lv.n_bins(a), lv.slots, scratch[a * window + w], lv.in.unit_weights));
      }
      return {};
    }));
  }
  finish_unit_weights(lv, hist, 0, n_axes);
  return {};
}

// At most `width` axes per block, in a number of blocks that is a multiple of
// the thread count, with sizes differing by at most one, so the threads
// finish together (20 axes on 2 threads: 4 4 3 3 3 3, not 4 4 4 4 4).
std::vector<std::pair<std::size_t, std::size_t>> plan_blocks(std::size_t n_axes, std::size_t width,
                                                             std::size_t threads) {
  std::size_t n_blocks = par::chunk_count(n_axes, width);
  n_blocks = std::min(n_axes, par::chunk_count(n_blocks, threads) * threads);
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  std::size_t first = 0;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const std::size_t k = n_axes / n_blocks + (b < n_axes % n_blocks ? 1 : 0);
    blocks.emplace_back(first, k);
    first += k;
  }
  return blocks;
}

// What one pass over a piece of the row list learns.
struct RowSummary {
  std::uint32_t max_row = 0;
  bool contiguous = true;  // rows[i + 1] == rows[i] + 1 inside the piece
  std::array<std::uint64_t, 4> nodes{};  // bit set of the nodes seen
};

// Rows up to `m` must have a node and statistics.
Status check_max_row(const HistInput& in, std::uint32_t m) {
  if (m >= in.leaf_map.size()) return fail(CoreError::internal("row out of leaf map"));
  if (m >= in.gh.g.size() || m >= in.gh.h.size()) return fail(CoreError::internal("row out of gradients"));
  if (!in.unit_weights && m >= in.weights.size()) return fail(CoreError::internal("row out of weights"));
  return {};
}

// The summary of consecutive pieces; `contiguous` only says whether every
// piece is a run (the caller checks the joints).
RowSummary combine(std::span<const RowSummary> parts) {
  RowSummary all;
  for (const RowSummary& p : parts) {
    all.max_row = std::max(all.max_row, p.max_row);
    all.contiguous = all.contiguous && p.contiguous;
    for (std::size_t q = 0; q < 4; ++q) all.nodes[q] |= p.nodes[q];
  }
  return all;
}

// Validates every row and node once, so the kernel needs no per-row checks,
// and finds whether the list is one contiguous run and which nodes occur.
Result<RowSummary> scan_rows(const HistInput& in) {
  const std::size_t n_parts = par::chunk_count(in.rows.size(), kCheckChunk);
  FQ_ASSIGN_OR_RETURN(const std::vector<RowSummary> parts,
                      par::map<RowSummary>(n_parts, [&](std::size_t c) -> Result<RowSummary> {
                        const std::size_t begin = c * kCheckChunk;
                        const auto part = in.rows.subspan(begin, std::min(kCheckChunk, in.rows.size() - begin));
                        RowSummary s;
                        std::uint32_t m = 0;
                        unsigned run = 1;
                        for (std::uint32_t i = 0; i < part.size(); ++i) {
                          m = std::max(m, part[i]);
                          run &= static_cast<unsigned>(part[i] - part[0] == i);
                        }
                        s.max_row = m;
                        s.contiguous = run != 0;
                        FQ_TRY(check_max_row(in, s.max_row));
                        // Usually every row sits in one node: a min and a max
                        // settle that without a per-row bit update.
                        std::uint8_t lo = 255;
                        std::uint8_t hi = 0;
                        for (const std::uint32_t r : part) {
                          lo = std::min(lo, in.leaf_map[r]);
                          hi = std::max(hi, in.leaf_map[r]);
                        }
                        if (lo == hi) {
                          s.nodes[lo >> 6] |= std::uint64_t{1} << (lo & 63);
                          return s;
                        }
                        for (const std::uint32_t r : part) {
                          const unsigned l = in.leaf_map[r];
                          s.nodes[l >> 6] |= std::uint64_t{1} << (l & 63);
                        }
                        return s;
                      }));
  RowSummary all = combine(parts);
  // Each piece is a run; the list is one run when every piece starts right
  // after the previous one ends.
  for (std::size_t c = 1; c < parts.size() && all.contiguous; ++c) {
    all.contiguous = in.rows[c * kCheckChunk] == in.rows[c * kCheckChunk - 1] + 1;
  }
  return all;
}

Result<Slots> make_slots(const RowSummary& s, std::size_t n_leaves) {
  Slots slots;
  for (std::size_t l = 0; l < 256; ++l) {
    if (((s.nodes[l >> 6] >> (l & 63)) & 1) == 0) continue;
    if (l >= n_leaves) return fail(CoreError::internal("leaf or bin id out of histogram range"));
    slots.leaf_of_slot[slots.n_slots] = static_cast<std::uint16_t>(l);
    ++slots.n_slots;
  }
  return slots;
}

// Validates and gathers every chunk of the row list grouped by node (a stable
// counting sort inside the chunk), with each row's statistics beside it, and
// summarises the rows as `scan_rows` does (the list is taken as not
// contiguous).
//
//   chunk rows (node):  5(1) 8(0) 9(1) 12(0)   ->   8 12 | 5 9,  runs 0 2 4
Result<Gathered> gather_rows(const Level& lv, RowSummary& summary) {
  const HistInput& in = lv.in;
  const std::size_t n = in.rows.size();
  const std::size_t stride = in.n_leaves + 1;
  Gathered out;
  std::vector<RowSummary> parts;
  try {
    out.rows = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    out.gh_pair = std::make_unique_for_overwrite<float[]>(2 * n);
    if (!in.unit_weights) out.w = std::make_unique_for_overwrite<float[]>(n);
    out.runs.assign(lv.n_chunks * stride, 0);
    parts.resize(lv.n_chunks);
  } catch (...) {
    return fail(CoreError::internal("histogram row gather allocation failed"));
  }
  FQ_TRY(par::for_each(lv.n_chunks, [&](std::size_t c) -> Status {
    const std::size_t begin = c * lv.chunk_rows;
    const std::size_t end = std::min(begin + lv.chunk_rows, n);
    std::uint32_t m = 0;
    for (std::size_t i = begin; i < end; ++i) m = std::max(m, in.rows[i]);
    FQ_TRY(check_max_row(in, m));
    // Node counts in four interleaved tallies, so that rows of one node in a
    // row do not wait on each other's increments.
    std::array<std::array<std::uint32_t, 256>, 4> tallies{};
    unsigned leaf_lo = 255;
    unsigned leaf_hi = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const unsigned l = in.leaf_map[in.rows[i]];
      leaf_lo = std::min(leaf_lo, l);
      leaf_hi = std::max(leaf_hi, l);
      ++tallies[i & 3][l];
    }
    if (leaf_hi >= in.n_leaves) return fail(CoreError::internal("leaf or bin id out of histogram range"));
    RowSummary& part = parts[c];
    part.max_row = m;
    part.contiguous = false;
    std::array<std::size_t, 258> next{};
    for (std::size_t l = 0; l < in.n_leaves; ++l) {
      next[l + 1] = std::size_t{tallies[0][l]} + tallies[1][l] + tallies[2][l] + tallies[3][l];
      if (next[l + 1] != 0) part.nodes[l >> 6] |= std::uint64_t{1} << (l & 63);
    }
    next[0] = begin;
    for (std::size_t l = 1; l < stride; ++l) next[l] += next[l - 1];
    std::copy_n(next.begin(), stride, out.runs.data() + c * stride);
    std::uint32_t* const rows = out.rows.get();
    float* const pair = out.gh_pair.get();
    float* const w = out.w.get();
    if (leaf_lo == leaf_hi) {
      // One node: the chunk keeps its order, no bucket pointer to chase.
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t r = in.rows[i];
        rows[i] = r;
        pair[2 * i] = in.gh.g[r];
        pair[2 * i + 1] = in.gh.h[r];
        if (w) w[i] = in.weights[r];
      }
      return {};
    }
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t r = in.rows[i];
      const std::size_t at = next[in.leaf_map[r]]++;
      rows[at] = r;
      pair[2 * at] = in.gh.g[r];
      pair[2 * at + 1] = in.gh.h[r];
      if (w) w[at] = in.weights[r];
    }
    return {};
  }));
  summary = combine(parts);
  return out;
}

}  // namespace

Result<Hist> build_histogram(const HistInput& in, std::span<const std::uint32_t> axes) {
  return build_histogram(in, axes, detected_isa());
}

Result<Hist> build_histogram(const HistInput& in, std::span<const std::uint32_t> axes, Isa isa) {
  std::size_t n_bins = 0;
  for (const std::uint32_t a : axes) {
    if (a >= in.matrix.grids.size()) return fail(CoreError::internal("axis has no grid"));
    if (a >= in.matrix.data.size()) return fail(CoreError::internal("axis has no column"));
    n_bins = std::max<std::size_t>(n_bins, in.matrix.grids[a].n_bins);
  }
  if (in.n_leaves == 0 || in.n_leaves > 256) return fail(CoreError::internal("leaf or bin id out of histogram range"));
  if (in.rows.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::internal("axis histogram chunk count overflow"));
  }
  FQ_ASSIGN_OR_RETURN(Hist hist, Hist::try_zeros(in.n_leaves, axes.size(), n_bins));
  if (in.rows.empty() || axes.empty()) return hist;

  Level lv{in, axes, runnable(isa)};
  lv.chunk_rows = in.rows.size() > kHistSequentialMaxRows ? kHistChunkRows : in.rows.size();
  lv.n_chunks = par::chunk_count(in.rows.size(), lv.chunk_rows);
  // Only a list whose ends are n - 1 apart can be one run; any other goes
  // straight to the gather, which validates the rows itself.
  RowSummary summary;
  summary.contiguous = in.rows.back() >= in.rows.front() && in.rows.back() - in.rows.front() == in.rows.size() - 1;
  if (summary.contiguous) {
    FQ_ASSIGN_OR_RETURN(summary, scan_rows(in));
    FQ_ASSIGN_OR_RETURN(lv.slots, make_slots(summary, in.n_leaves));
    lv.contiguous = summary.contiguous && lv.slots.n_slots == 1;
  }
  Gathered gathered;
  if (lv.contiguous) {
    lv.src = RowSource{in.rows[0], nullptr, in.gh.g.data(), in.gh.h.data(), in.weights.data()};
    for (std::size_t c = 0; c < lv.n_chunks; ++c) {
      lv.runs.push_back(c * lv.chunk_rows);
      lv.runs.push_back(std::min((c + 1) * lv.chunk_rows, in.rows.size()));
    }
  } else {
    FQ_ASSIGN_OR_RETURN(gathered, gather_rows(lv, summary));
    FQ_ASSIGN_OR_RETURN(lv.slots, make_slots(summary, in.n_leaves));
    lv.src.rows = gathered.rows.get();
    lv.src.gh_pair = gathered.gh_pair.get();
    lv.src.pw = gathered.w.get();
    lv.runs = std::move(gathered.runs);
    lv.run_stride = in.n_leaves + 1;
    for (std::size_t slot = 0; slot < lv.slots.n_slots; ++slot) lv.run_of_slot[slot] = lv.slots.leaf_of_slot[slot];
  }
  for (const std::uint32_t a : axes) {
    if (summary.max_row >= in.matrix.data[a].size()) return fail(CoreError::internal("row out of column"));
  }

  const std::size_t threads = static_cast<std::size_t>(par::threads());
  if (axes.size() < threads && lv.n_chunks > 1 && !par::in_parallel_region()) {
    FQ_TRY(build_by_chunks(lv, hist));
    return hist;
  }
  // Blocks as wide as the cache budget allows while every thread still gets
  // one.
  std::size_t width = 1;
  while (2 * width <= kMaxBlock && 2 * width * kCodes * sizeof(Cell) <= kBlockScratchBytes &&
         2 * width * std::max<std::size_t>(threads, 1) <= axes.size()) {
    width *= 2;
  }
  const auto blocks = plan_blocks(axes.size(), width, std::max<std::size_t>(threads, 1));
  FQ_TRY(par::for_each(blocks.size(), [&](std::size_t b) -> Status {
    return build_block(lv, hist, blocks[b].first, blocks[b].second);
  }));
  return hist;
}

}  // namespace fq::engine
