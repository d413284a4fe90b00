/*
 * Turns one tree's float gradients and hessians into int32 codes, each array with its own scale.
 * Level histograms then add those codes in int64 and convert each sum back by the reciprocal of
 * the scale only at the end. quantize_grad_hess must run first, and every builder reads its
 * QuantGradHess through QHistInput. build_quantized_histogram takes one of two paths: with few
 * axes and many rows it runs accumulate_axis_quantized per axis and then
 * assemble_quantized_histogram. Otherwise check_rows classifies the row list, make_source fixes
 * where statistics are read, and blocks of up to four axes run an accumulate_rows kernel into
 * scratch tables that merge_scratch folds into shared int64 sums.
 */
#include "core/engine/qhist.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/format.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

constexpr double kQuantTop = 1073741823.5;  // 2^30 - 0.5
constexpr std::uint64_t kQuantSalt = 0x3E08D64756AEB12BULL;
constexpr std::uint64_t kQuantRound = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kQuantCode = 0x94D049BB133111EBULL;
// Rows per parallel task in the row checks, the gather and the quantization; the size is fixed, so
// chunk boundaries never depend on the thread count.
constexpr std::size_t kQuantRowChunk = 65536;
// Cells per node in a scratch table, one for each possible uint8 bin code, so any code indexes in
// range; codes past an axis's bins are caught only at merge.
constexpr std::size_t kCodes = 256;
// Axes per block; pick_kernel has instantiations for widths 1 to 4.
constexpr std::size_t kMaxBlock = 4;

// Rounds to the nearest integer, an exact half up or down by a hash of the
// tie code and key. floor is taken without a library call (the baseline
// x86-64 target has no rounding instruction) and in integers, so that no
// branch depends on the data: gradient signs and fractions are random and a
// branch would miss half the time. Truncation is exact below 2^62; values
// past it are out of int32 range whatever their fraction.
[[gnu::always_inline]] inline double round_seeded(double v, std::uint64_t code, std::uint64_t key) {
  // NaN and magnitudes of 2^62 or more come back unchanged, and the caller's int32 range test
  // rejects them.
  if (!(std::fabs(v) < 0x1.0p62)) [[unlikely]] return v;
  const std::int64_t t = static_cast<std::int64_t>(v);
  // t truncates toward zero, so subtracting one when t lies above v gives floor. v = -2.5 gives t
  // = -2, then f = -3 and r = 0.5, a tie between -3 and -2; v = 2.7 gives f = 2, r = 0.7 and a
  // result of 3.
  const std::int64_t f = t - static_cast<std::int64_t>(static_cast<double>(t) > v);
  const double r = v - static_cast<double>(f);
  if (r != 0.5) [[likely]] return static_cast<double>(f + static_cast<std::int64_t>(r > 0.5));
  // A tie hashes its code with the key, so the same value, code and key always round the same way,
  // whatever the thread count.
  std::uint64_t z = (code * kQuantCode) ^ key;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  // u lies in (0, 1] and comes from the top hash bits; below one half the tie rounds up to f + 1,
  // otherwise down to f.
  const double u = static_cast<double>(((z >> 11) ^ (z >> 42)) + 1) * 0x1.0p-53;
  return static_cast<double>(f + static_cast<std::int64_t>(u < 0.5));
}

// Sizes v to n zeroed elements and turns an allocation failure into a Status labelled with what.
template <class T>
Status zeros(std::vector<T>& v, std::size_t n, const char* what) {
  FQ_TRY(guard_alloc(what, [&] { v.assign(n, T{}); }));
  return {};
}

// Maps the largest magnitude m to just under 2^30: m = 1 gives kQuantTop, which rounds to 2^30 in
// float32, so ±1 quantizes to ±2^30. A zero maximum gives scale 1, and a non-finite or zero scale
// is an error.
Result<float> scale_for(double m) {
  const float scale = static_cast<float>(m > 0.0 ? kQuantTop / m : 1.0);
  if (!std::isfinite(scale) || !(static_cast<double>(scale) > 0x1.0p-150)) {
    return fail(CoreError::invalid_input(fmt::cat("quantization scale is not finite: ", scale)));
  }
  return scale;
}

// Rounds as the quantizer does and fails with the value when it leaves int32; it is used only to
// find which value escaped after the hot loop flags a chunk.
Result<std::int32_t> to_i32(double v, std::uint64_t code, std::uint64_t key) {
  const double q = round_seeded(v, code, key);
  if (!(q >= -2147483648.0 && q <= 2147483647.0)) {
    return fail(CoreError::invalid_input(fmt::cat("quantized value ", q, " escaped i32")));
  }
  return static_cast<std::int32_t>(q);
}

// Scratch cell for one node and bin code: int64 sums of the quantized g and h, the row count, and
// the float64 sum of user weights, which stays unused with unit weights.
struct QCell {
  std::int64_t g = 0;
  std::int64_t h = 0;
  std::int64_t c = 0;
  double w = 0.0;
};

Status check_axis(const data::BinnedMatrix& m, std::uint32_t axis) {
  if (axis >= m.grids.size()) return fail(CoreError::internal("axis has no grid"));
  if (axis >= m.data.size()) return fail(CoreError::internal("axis has no column"));
  return {};
}

// n_leaves must be 1 to 256, because leaf ids are uint8 and each node owns kCodes scratch cells.
Status check_input(const QHistInput& in) {
  if (in.q == nullptr) return fail(CoreError::internal("QHIST qgh missing"));
  if (in.n_leaves == 0 || in.n_leaves > kCodes) {
    return fail(CoreError::internal("leaf or bin id out of quant histogram range"));
  }
  if (in.rows.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::internal("axis quant histogram chunk count overflow"));
  }
  return {};
}

// What the kernels may assume of a row list.
struct RowShape {
  bool one_node = false;     // every row in node `node`
  std::uint8_t node = 0;
  bool contiguous = false;   // rows[i] == rows[0] + i
};

// Every row of the list has statistics, a node below n_leaves and a bin code
// on each axis, so the kernels below read without per-row checks.
Result<RowShape> check_rows(const QHistInput& in, std::span<const std::uint32_t> axes) {
  // Per-chunk summary: the largest row index, the lowest and highest leaf id, and whether every
  // row so far equals rows[0] plus its position.
  struct Part {
    std::uint32_t max_row = 0;
    std::uint8_t lo = 255;
    std::uint8_t hi = 0;
    bool run = true;
  };
  FQ_ASSIGN_OR_RETURN(
      const std::vector<Part> parts,
      par::map<Part>(par::chunk_count(in.rows.size(), kQuantRowChunk), [&](std::size_t c) -> Result<Part> {
        const std::size_t begin = c * kQuantRowChunk;
        const std::size_t end = std::min(begin + kQuantRowChunk, in.rows.size());
        Part p;
        for (std::size_t i = begin; i < end; ++i) {
          p.max_row = std::max(p.max_row, in.rows[i]);
          // Contiguity is tested against the list's first row rather than the chunk's, so the
          // chunk results combine with a plain and.
          p.run &= in.rows[i] - in.rows[0] == i;
        }
        // Bounds are checked once from the chunk's largest row, before the loop below reads
        // leaf_map through those rows.
        if (p.max_row >= in.leaf_map.size()) return fail(CoreError::internal("quant row out of leaf map"));
        if (p.max_row >= in.q->qg.size() || p.max_row >= in.q->qh.size()) {
          return fail(CoreError::internal("quant row out of gradients"));
        }
        if (!in.unit_weights && p.max_row >= in.weights.size()) {
          return fail(CoreError::internal("quant row out of weights"));
        }
        for (std::size_t i = begin; i < end; ++i) {
          p.lo = std::min(p.lo, in.leaf_map[in.rows[i]]);
          p.hi = std::max(p.hi, in.leaf_map[in.rows[i]]);
        }
        // Only the highest leaf id needs a bound, since ids are unsigned.
        if (p.hi >= in.n_leaves) return fail(CoreError::internal("leaf or bin id out of quant histogram range"));
        return p;
      }));
  Part all;
  for (const Part& p : parts) {
    all.max_row = std::max(all.max_row, p.max_row);
    all.lo = std::min(all.lo, p.lo);
    all.hi = std::max(all.hi, p.hi);
    all.run = all.run && p.run;
  }
  // Column lengths are checked once per axis against the overall largest row; an empty list skips
  // the check, since its max_row of 0 names no row.
  for (const std::uint32_t a : axes) {
    if (!in.rows.empty() && all.max_row >= in.matrix.data[a].size()) {
      return fail(CoreError::internal("quant row out of column"));
    }
  }
  // A list whose lowest and highest leaf agree lies in a single node, which the kernels then add
  // at a fixed base.
  return RowShape{all.lo == all.hi, all.lo, all.run};
}

// Where the kernels read the statistics of list position i: in place for a
// contiguous list (the arrays start at its first row), else from arrays
// packed once per level in list order, so that the blocks of axes read them
// sequentially instead of each chasing the rows again.
struct QSource {
  const std::int32_t* g = nullptr;
  const std::int32_t* h = nullptr;
  const std::uint8_t* leaf = nullptr;
  const float* w = nullptr;
  const std::uint32_t* rows = nullptr;
  // In the contiguous case, list position i reads row first + i.
  std::size_t first = 0;
};

// Gathered copies in list order. leaf stays empty for a one-node list, and w stays empty with unit
// weights, because the kernels never read them then.
struct Packed {
  std::vector<std::int32_t> g;
  std::vector<std::int32_t> h;
  std::vector<std::uint8_t> leaf;
  std::vector<float> w;
};

// packed must outlive the returned source, whose pointers may point into it. The contiguous case
// reads rows[0], so it needs a non-empty list, which build_quantized_histogram ensures before
// calling.
Result<QSource> make_source(const QHistInput& in, const RowShape& shape, Packed& packed) {
  QSource src;
  src.rows = in.rows.data();
  if (shape.contiguous) {
    src.first = in.rows[0];
    src.g = in.q->qg.data() + src.first;
    src.h = in.q->qh.data() + src.first;
    src.leaf = in.leaf_map.data() + src.first;
    if (!in.unit_weights) src.w = in.weights.data() + src.first;
    return src;
  }
  const std::size_t n = in.rows.size();
  FQ_TRY(guard_alloc("quant histogram gather", [&] {
    packed.g.resize(n);
    packed.h.resize(n);
    if (!shape.one_node) packed.leaf.resize(n);
    if (!in.unit_weights) packed.w.resize(n);
  }));
  // Each position is written by one chunk only, so the gather runs in parallel without locks.
  FQ_TRY(par::for_each(par::chunk_count(n, kQuantRowChunk), [&](std::size_t c) -> Status {
    const std::size_t end = std::min((c + 1) * kQuantRowChunk, n);
    for (std::size_t i = c * kQuantRowChunk; i < end; ++i) {
      const std::uint32_t r = in.rows[i];
      packed.g[i] = in.q->qg[r];
      packed.h[i] = in.q->qh[r];
      if (!shape.one_node) packed.leaf[i] = in.leaf_map[r];
      if (!in.unit_weights) packed.w[i] = in.weights[r];
    }
    return {};
  }));
  src.g = packed.g.data();
  src.h = packed.h.data();
  src.leaf = packed.leaf.data();
  src.w = packed.w.data();
  return src;
}

// Positions [begin, end) of the list into the scratches of K axes (cell
// node * 256 + code). A one-node list skips the node lookup and a contiguous
// one the row indirection: the level-0 pass over every row does neither.
// Plain int64 adds: 128- and 256-bit integer adds of (g, h, count) measured
// about twice as slow here, the cell's read-modify-write being the cost.
template <std::size_t K, bool kUnit, bool kOneNode, bool kContiguous>
void accumulate_rows(const QSource& src, std::size_t node_base, std::size_t begin, std::size_t end,
                     const std::uint8_t* const* cols, QCell* const* scratch) {
  // Example with K = 2 and several nodes: a row in node 2 with codes 7 and 40 adds its g and h to
  // cell 519 of the first scratch and cell 552 of the second.
  for (std::size_t i = begin; i < end; ++i) {
    std::size_t r = 0;
    if constexpr (kContiguous) {
      r = src.first + i;
    } else {
      r = src.rows[i];
    }
    const std::int64_t g = src.g[i];
    const std::int64_t h = src.h[i];
    std::size_t base = node_base;
    // A code is at most 255, so base + code stays inside the node's 256 cells even when the code
    // exceeds the axis's bins.
    if constexpr (!kOneNode) base = std::size_t{src.leaf[i]} * kCodes;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) {
      QCell& cell = scratch[k][base + cols[k][r]];
      cell.g += g;
      cell.h += h;
      ++cell.c;
      if constexpr (!kUnit) cell.w += static_cast<double>(src.w[i]);
    }
  }
}

using Kernel = void (*)(const QSource&, std::size_t, std::size_t, std::size_t, const std::uint8_t* const*,
                        QCell* const*);

// Maps the run-time row shape onto one of four compiled variants, so the per-row loop has no shape
// branches.
template <std::size_t K, bool kUnit>
Kernel kernel_for(const RowShape& shape) {
  if (shape.one_node) {
    return shape.contiguous ? accumulate_rows<K, kUnit, true, true> : accumulate_rows<K, kUnit, true, false>;
  }
  return shape.contiguous ? accumulate_rows<K, kUnit, false, true> : accumulate_rows<K, kUnit, false, false>;
}

template <std::size_t K>
Kernel kernel_for(bool unit, const RowShape& shape) {
  return unit ? kernel_for<K, true>(shape) : kernel_for<K, false>(shape);
}

// k is the block width chosen in build_quantized_histogram, between 1 and kMaxBlock.
Kernel pick_kernel(std::size_t k, bool unit, const RowShape& shape) {
  switch (k) {
    case 1:
      return kernel_for<1>(unit, shape);
    case 2:
      return kernel_for<2>(unit, shape);
    case 3:
      return kernel_for<3>(unit, shape);
    default:
      return kernel_for<4>(unit, shape);
  }
}

// Adds a scratch into the level histogram's integer sums, reports a code at
// or above the axis's bin count, and clears the scratch.
struct LevelSums {
  std::vector<std::int64_t> g;
  std::vector<std::int64_t> h;
};

// Only the first n_leaves nodes are visited. Cells at code n_bins and above must be empty, which
// is where out-of-range bin codes surface. Cells are zeroed as they are added, so the next chunk
// starts from zero.
Status merge_scratch(Hist& hist, LevelSums& sums, std::size_t position, std::size_t n_bins, std::size_t n_leaves,
                     std::span<QCell> s, bool unit) {
  for (std::size_t l = 0; l < n_leaves; ++l) {
    QCell* cells = s.data() + l * kCodes;
    for (std::size_t b = n_bins; b < kCodes; ++b) {
      if (cells[b].c != 0) return fail(CoreError::internal("leaf or bin id out of quant histogram range"));
    }
    // sums uses the same layout as hist, so one base offset serves both.
    const std::size_t base = hist.cell(l, position, 0);
    for (std::size_t b = 0; b < n_bins; ++b) {
      sums.g[base + b] += cells[b].g;
      sums.h[base + b] += cells[b].h;
      hist.count[base + b] += static_cast<std::uint32_t>(cells[b].c);
      // Weight sums are added once per chunk, so they accumulate in chunk order.
      if (!unit) hist.wsum[base + b] += cells[b].w;
      cells[b] = QCell{};
    }
  }
  return {};
}

// Axes [first, first + k) over the whole row list. Integer sums need no
// chunks; user weight sums follow the chunking rule, so with them the
// scratch is merged after every chunk.
Status build_block(const QHistInput& in, const RowShape& shape, const QSource& src,
                   std::span<const std::uint32_t> axes, Hist& hist, LevelSums& sums, std::size_t first, std::size_t k) {
  // Each axis of the block gets one zeroed scratch of n_leaves * 256 cells, allocated on every
  // call.
  std::array<std::vector<QCell>, kMaxBlock> scratch;
  std::array<QCell*, kMaxBlock> lanes{};
  std::array<const std::uint8_t*, kMaxBlock> cols{};
  for (std::size_t j = 0; j < k; ++j) {
    FQ_TRY(zeros(scratch[j], in.n_leaves * kCodes, "axis quant histogram"));
    lanes[j] = scratch[j].data();
    cols[j] = in.matrix.data[axes[first + j]].data();
  }
  const Kernel kernel = pick_kernel(k, in.unit_weights, shape);
  const std::size_t n = in.rows.size();
  // With unit weights or a short list, the whole list is one chunk; otherwise each chunk holds
  // kHistChunkRows rows, matching the per-axis path's float weight sums. Example: n = 2.5 *
  // kHistChunkRows makes three kernel calls, each followed by a merge.
  const std::size_t chunk = in.unit_weights || n <= kHistSequentialMaxRows ? n : kHistChunkRows;
  for (std::size_t begin = 0; begin < n; begin += chunk) {
    // node_base is used only by one-node kernels; the others take the node from src.leaf.
    kernel(src, std::size_t{shape.node} * kCodes, begin, std::min(begin + chunk, n), cols.data(), lanes.data());
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t position = first + j;
      // Blocks cover disjoint ranges of axis positions, and each block merges only into its own
      // positions.
      FQ_TRY(merge_scratch(hist, sums, position, in.matrix.grids[axes[position]].n_bins, in.n_leaves, scratch[j],
                           in.unit_weights));
    }
  }
  return {};
}

// Adds a chunk's sums into the total cell by cell; the caller merges chunks in order, so wsum
// always adds up in the same order.
Status merge_axis_chunk(AxisQHist& total, const AxisQHist& chunk) {
  if (chunk.g.size() != total.g.size()) return fail(CoreError::internal("axis quant histogram chunk shape mismatch"));
  for (std::size_t i = 0; i < total.g.size(); ++i) {
    total.g[i] += chunk.g[i];
    total.h[i] += chunk.h[i];
    if (__builtin_add_overflow(total.count[i], chunk.count[i], &total.count[i])) {
      return fail(CoreError::internal("axis quant histogram chunk count overflow"));
    }
    total.wsum[i] += chunk.wsum[i];
  }
  return {};
}

}  // namespace

// Mixes seed and round, so each boosting round draws a different set of tie directions from the
// same seed.
std::uint64_t quantize_tie_key(std::uint64_t seed, std::uint32_t round) {
  return seed ^ kQuantSalt ^ (std::uint64_t{round} * kQuantRound);
}

// Exposes the rounding used by quantize_grad_hess, so callers can reproduce a single value.
double quantize_round(double v, std::uint64_t code, std::uint64_t key) { return round_seeded(v, code, key); }

Result<QuantGradHess> quantize_grad_hess(const loss::GradHess& gh, std::uint64_t seed, std::uint32_t round) {
  const std::size_t n = gh.g.size();
  if (gh.h.size() != n) {
    return fail(CoreError::shape_mismatch(fmt::cat("GradHess g len ", n, " != h len ", gh.h.size())));
  }
  if (n > std::size_t{std::numeric_limits<std::int32_t>::max()}) {
    return fail(CoreError::invalid_input("quantization supports at most u32::MAX rows"));
  }
  // One pass for both maxima and the first non-finite row (in row order,
  // whatever the thread count); max is order-free.
  struct Scan {
    double m_g = 0.0;
    double m_h = 0.0;
    std::size_t bad = 0;
  };
  const std::size_t n_chunks = par::chunk_count(n, kQuantRowChunk);
  FQ_ASSIGN_OR_RETURN(const std::vector<Scan> scans, par::map<Scan>(n_chunks, [&](std::size_t c) -> Result<Scan> {
                        const std::size_t begin = c * kQuantRowChunk;
                        const std::size_t end = std::min(begin + kQuantRowChunk, n);
                        // bad equal to n means the chunk has no non-finite row.
                        Scan s{0.0, 0.0, n};
                        float mg = 0.0f;
                        float mh = 0.0f;
                        bool finite = true;
                        for (std::size_t i = begin; i < end; ++i) {
                          // Maxima are taken in float and widened later. The comparison with float
                          // max fails for both infinity and NaN, which flags the chunk.
                          const float g = std::fabs(gh.g[i]);
                          const float h = std::fabs(gh.h[i]);
                          finite &= g <= std::numeric_limits<float>::max() && h <= std::numeric_limits<float>::max();
                          mg = std::max(mg, g);
                          mh = std::max(mh, h);
                        }
                        if (!finite) {
                          // Only a flagged chunk is scanned again, stopping at its first
                          // non-finite row.
                          for (std::size_t i = begin; i < end && s.bad == n; ++i) {
                            if (!std::isfinite(gh.g[i]) || !std::isfinite(gh.h[i])) s.bad = i;
                          }
                        }
                        s.m_g = static_cast<double>(mg);
                        s.m_h = static_cast<double>(mh);
                        return s;
                      }));
  double m_g = 0.0;
  double m_h = 0.0;
  for (const Scan& s : scans) {
    // Chunks are visited in order, so the reported row is the first non-finite one overall.
    if (s.bad < n) {
      return fail(CoreError::invalid_input(fmt::cat("GradHess row ", s.bad, " must be finite before quantization")));
    }
    m_g = std::max(m_g, s.m_g);
    m_h = std::max(m_h, s.m_h);
  }
  QuantGradHess q;
  // g and h get separate scales, each from its own maximum.
  FQ_ASSIGN_OR_RETURN(q.scale_g, scale_for(m_g));
  FQ_ASSIGN_OR_RETURN(q.scale_h, scale_for(m_h));
  FQ_TRY(guard_alloc("quantized gradients", [&] {
    q.qg.resize(n);
    q.qh.resize(n);
  }));
  const std::uint64_t key = quantize_tie_key(seed, round);
  const double sg = static_cast<double>(q.scale_g);
  const double sh = static_cast<double>(q.scale_h);
  // Results outside int32 are flagged in the hot loop and reported after it,
  // the first in row order.
  FQ_TRY(par::for_each(n_chunks, [&](std::size_t c) -> Status {
    const std::size_t begin = c * kQuantRowChunk;
    const std::size_t end = std::min(begin + kQuantRowChunk, n);
    bool in_range = true;
    for (std::size_t i = begin; i < end; ++i) {
      // g[i] uses tie code 2i and h[i] uses 2i + 1, so the two values of a row break ties
      // independently.
      const double a = round_seeded(static_cast<double>(gh.g[i]) * sg, 2 * std::uint64_t{i}, key);
      const double b = round_seeded(static_cast<double>(gh.h[i]) * sh, 2 * std::uint64_t{i} + 1, key);
      in_range &= a >= -2147483648.0 && a <= 2147483647.0 && b >= -2147483648.0 && b <= 2147483647.0;
      // Clamping keeps the conversion defined for out-of-range values; the in_range flag decides
      // whether they are reported.
      q.qg[i] = static_cast<std::int32_t>(std::clamp(a, -2147483648.0, 2147483647.0));
      q.qh[i] = static_cast<std::int32_t>(std::clamp(b, -2147483648.0, 2147483647.0));
    }
    if (in_range) return {};
    // A flagged chunk is rounded again through to_i32, which fails at the first value in the chunk
    // that leaves int32.
    for (std::size_t i = begin; i < end; ++i) {
      FQ_TRY(to_i32(static_cast<double>(gh.g[i]) * sg, 2 * std::uint64_t{i}, key));
      FQ_TRY(to_i32(static_cast<double>(gh.h[i]) * sh, 2 * std::uint64_t{i} + 1, key));
    }
    return {};
  }));
  return q;
}

// All four arrays hold n_leaves * n_bins cells, and the product is checked for overflow first.
Result<AxisQHist> AxisQHist::try_zeros(std::size_t n_leaves, std::size_t n_bins) {
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_leaves, n_bins, &cells)) {
    return fail(CoreError::internal("quant histogram shape overflows usize"));
  }
  AxisQHist a;
  a.n_leaves = n_leaves;
  a.n_bins = n_bins;
  FQ_TRY(zeros(a.g, cells, "axis quant histogram g"));
  FQ_TRY(zeros(a.h, cells, "axis quant histogram h"));
  FQ_TRY(zeros(a.wsum, cells, "axis quant histogram wsum"));
  FQ_TRY(zeros(a.count, cells, "axis quant histogram count"));
  return a;
}

Result<AxisQHist> accumulate_axis_quantized_sequential(const QHistInput& in, std::uint32_t axis) {
  FQ_TRY(check_input(in));
  FQ_TRY(check_axis(in.matrix, axis));
  const std::size_t n_bins = in.matrix.grids[axis].n_bins;
  const std::vector<std::uint8_t>& column = in.matrix.data[axis];
  FQ_ASSIGN_OR_RETURN(AxisQHist out, AxisQHist::try_zeros(in.n_leaves, n_bins));
  // Every row is checked here before use, so this path needs no check_rows pass.
  for (const std::uint32_t r : in.rows) {
    if (r >= column.size()) return fail(CoreError::internal("quant row out of column"));
    if (r >= in.leaf_map.size()) return fail(CoreError::internal("quant row out of leaf map"));
    if (r >= in.q->qg.size() || r >= in.q->qh.size()) return fail(CoreError::internal("quant row out of gradients"));
    if (!in.unit_weights && r >= in.weights.size()) return fail(CoreError::internal("quant row out of weights"));
    const std::size_t b = column[r];
    const std::size_t l = in.leaf_map[r];
    if (b >= n_bins || l >= in.n_leaves) {
      return fail(CoreError::internal("leaf or bin id out of quant histogram range"));
    }
    // Bins are contiguous within a leaf: leaf 2, bin 5 of a 16-bin axis is cell 37.
    const std::size_t i = b + n_bins * l;
    if (__builtin_add_overflow(out.g[i], std::int64_t{in.q->qg[r]}, &out.g[i]) ||
        __builtin_add_overflow(out.h[i], std::int64_t{in.q->qh[r]}, &out.h[i])) {
      return fail(CoreError::internal("quant histogram sum overflow"));
    }
    // The count is checked before incrementing, so a full uint32 cell fails instead of wrapping.
    if (out.count[i] == std::numeric_limits<std::uint32_t>::max()) {
      return fail(CoreError::internal("quant bin count overflow"));
    }
    ++out.count[i];
    if (!in.unit_weights) out.wsum[i] += static_cast<double>(in.weights[r]);
  }
  // With unit weights every weight is 1, so the weight sum is the count.
  if (in.unit_weights) {
    for (std::size_t i = 0; i < out.count.size(); ++i) out.wsum[i] = static_cast<double>(out.count[i]);
  }
  return out;
}

Result<AxisQHist> accumulate_axis_quantized(const QHistInput& in, std::uint32_t axis) {
  // Short lists call the sequential function directly, so their result is exactly the one-chunk
  // result.
  if (in.rows.size() <= kHistSequentialMaxRows) return accumulate_axis_quantized_sequential(in, axis);
  FQ_TRY(check_input(in));
  FQ_TRY(check_axis(in.matrix, axis));
  // Each chunk has kHistChunkRows rows, and the last one holds the remainder.
  const std::size_t n_chunks = par::chunk_count(in.rows.size(), kHistChunkRows);
  FQ_ASSIGN_OR_RETURN(std::vector<AxisQHist> chunks, par::map<AxisQHist>(n_chunks, [&](std::size_t c) {
                        // Each chunk copies the input with a narrowed row span; the chunk results
                        // are merged in chunk order once all have finished.
                        QHistInput part = in;
                        part.rows = in.rows.subspan(c * kHistChunkRows,
                                                    std::min(kHistChunkRows, in.rows.size() - c * kHistChunkRows));
                        return accumulate_axis_quantized_sequential(part, axis);
                      }));
  FQ_ASSIGN_OR_RETURN(AxisQHist total, AxisQHist::try_zeros(in.n_leaves, in.matrix.grids[axis].n_bins));
  for (const AxisQHist& chunk : chunks) FQ_TRY(merge_axis_chunk(total, chunk));
  return total;
}

Result<Hist> assemble_quantized_histogram(std::span<const AxisQHist> per_axis, std::size_t n_leaves,
                                          const QuantGradHess& q) {
  const double inv_g = 1.0 / static_cast<double>(q.scale_g);
  const double inv_h = 1.0 / static_cast<double>(q.scale_h);
  std::size_t n_bins = 0;
  // Hist uses one bin width for all axes, the widest one, and narrower axes leave their extra bins
  // at zero.
  for (const AxisQHist& a : per_axis) n_bins = std::max(n_bins, a.n_bins);
  FQ_ASSIGN_OR_RETURN(Hist hist, Hist::try_zeros(n_leaves, per_axis.size(), n_bins));
  for (std::size_t pos = 0; pos < per_axis.size(); ++pos) {
    const AxisQHist& a = per_axis[pos];
    // Each per-axis table must have this level's leaf count and consistent array sizes before any
    // cell is copied.
    if (a.n_leaves != n_leaves || a.g.size() != a.n_leaves * a.n_bins || a.h.size() != a.g.size() ||
        a.wsum.size() != a.g.size() || a.count.size() != a.g.size()) {
      return fail(CoreError::internal("axis quant histogram offset overflow"));
    }
    for (std::size_t l = 0; l < n_leaves; ++l) {
      const std::size_t dst = hist.cell(l, pos, 0);
      const std::size_t src = a.n_bins * l;
      for (std::size_t b = 0; b < a.n_bins; ++b) {
        // Integer sums scale back with the float64 reciprocal of the float32 scale, as the block
        // path does, so both paths give the same values.
        hist.g[dst + b] = static_cast<double>(a.g[src + b]) * inv_g;
        hist.h[dst + b] = static_cast<double>(a.h[src + b]) * inv_h;
        hist.count[dst + b] = a.count[src + b];
        hist.wsum[dst + b] = a.wsum[src + b];
      }
    }
  }
  return hist;
}

Result<Hist> build_quantized_histogram(const QHistInput& in, std::span<const std::uint32_t> axes) {
  FQ_TRY(check_input(in));
  std::size_t n_bins = 0;
  for (const std::uint32_t a : axes) {
    FQ_TRY(check_axis(in.matrix, a));
    n_bins = std::max<std::size_t>(n_bins, in.matrix.grids[a].n_bins);
  }
  FQ_ASSIGN_OR_RETURN(Hist hist, Hist::try_zeros(in.n_leaves, axes.size(), n_bins));
  // With no rows or no axes, the zeroed histogram is the result.
  if (in.rows.empty() || axes.empty()) return hist;

  const std::size_t threads = std::max<std::size_t>(static_cast<std::size_t>(par::threads()), 1);
  // The per-axis path is taken only from outside a parallel region; when nested inside one, the
  // block path runs instead.
  if (axes.size() < threads && in.rows.size() > kHistSequentialMaxRows && !par::in_parallel_region()) {
    // Too few axes to keep every thread busy: each axis splits its rows.
    std::vector<AxisQHist> per_axis;
    for (const std::uint32_t a : axes) {
      FQ_ASSIGN_OR_RETURN(AxisQHist one, accumulate_axis_quantized(in, a));
      per_axis.push_back(std::move(one));
    }
    return assemble_quantized_histogram(per_axis, in.n_leaves, *in.q);
  }

  // check_rows validates every row before the kernels, which then read without checks.
  FQ_ASSIGN_OR_RETURN(const RowShape shape, check_rows(in, axes));
  Packed packed;
  FQ_ASSIGN_OR_RETURN(const QSource src, make_source(in, shape, packed));
  LevelSums sums;
  FQ_TRY(zeros(sums.g, hist.g.size(), "quant histogram g"));
  FQ_TRY(zeros(sums.h, hist.h.size(), "quant histogram h"));
  // Blocks of up to four axes share each row's loads; at least one block
  // per thread.
  const std::size_t width = std::clamp<std::size_t>(axes.size() / threads, 1, kMaxBlock);
  const std::size_t n_blocks = par::chunk_count(axes.size(), width);
  FQ_TRY(par::for_each(n_blocks, [&](std::size_t b) -> Status {
    const std::size_t first = b * width;
    return build_block(in, shape, src, axes, hist, sums, first, std::min(width, axes.size() - first));
  }));
  // Each cell is converted once, after all blocks have finished adding.
  const double inv_g = 1.0 / static_cast<double>(in.q->scale_g);
  const double inv_h = 1.0 / static_cast<double>(in.q->scale_h);
  for (std::size_t i = 0; i < hist.g.size(); ++i) {
    hist.g[i] = static_cast<double>(sums.g[i]) * inv_g;
    hist.h[i] = static_cast<double>(sums.h[i]) * inv_h;
    if (in.unit_weights) hist.wsum[i] = static_cast<double>(hist.count[i]);
  }
  return hist;
}

}  // namespace fq::engine
