#include "core/engine/score.h"

#include <algorithm>
#include <cstring>

#include "core/engine/correction.h"
#include "core/format.h"

#if FQ_X86
#include <immintrin.h>
#endif

namespace fq::engine {
namespace {

// Rows per block: the block's accumulators (4 KiB) and the bytes of the
// columns the trees read stay in L1 while every tree passes over them.
constexpr std::size_t kBlockRows = 1024;

// ---------------------------------------------------------------------------
// Tree kernels. The per-row rule is BoundTree::bit; every path adds the
// tree's scaled leaf to every accumulator exactly once, tree by tree.

// The tree's fields are copied to locals: the columns are bytes, which may
// alias anything, so the compiler would otherwise reload them after every
// store to `acc`.
template <int D>
void add_tree_portable(const BoundTree& t, std::size_t begin, float* acc, std::size_t n) {
  const std::uint8_t* c0 = t.columns[0] + begin;
  const std::uint8_t* c1 = D >= 2 ? t.columns[1] + begin : c0;
  const std::uint8_t* c2 = D >= 3 ? t.columns[2] + begin : c0;
  const std::array<std::uint8_t, 3> add = t.add, below = t.below, always = t.always;
  const std::array<float, 8> scaled = t.scaled;
  for (std::size_t k = 0; k < n; ++k) {
    unsigned leaf = static_cast<unsigned>(static_cast<std::uint8_t>(c0[k] + add[0]) < below[0]) | always[0];
    if constexpr (D >= 2) {
      leaf |= (static_cast<unsigned>(static_cast<std::uint8_t>(c1[k] + add[1]) < below[1]) | always[1]) << 1;
    }
    if constexpr (D >= 3) {
      leaf |= (static_cast<unsigned>(static_cast<std::uint8_t>(c2[k] + add[2]) < below[2]) | always[2]) << 2;
    }
    acc[k] = acc[k] + scaled[leaf];
  }
}

void add_tree_portable_any(const BoundTree& t, std::size_t begin, float* acc, std::size_t n) {
  switch (t.depth) {
    case 1:
      add_tree_portable<1>(t, begin, acc, n);
      break;
    case 2:
      add_tree_portable<2>(t, begin, acc, n);
      break;
    default:
      add_tree_portable<3>(t, begin, acc, n);
      break;
  }
}

#if FQ_X86
// 32 rows per step. Bytes are compared as signed after moving both sides by
// 128, which is the unsigned compare of BoundTree::bit; the leaf indices
// (0..7) then pick from the 8 scaled leaves held in one register
// (vpermps), 8 rows at a time.
template <int D>
__attribute__((target("avx2"))) void add_tree_avx2(const BoundTree& t, std::size_t begin, float* acc,
                                                   std::size_t n) {
  const __m256 table = _mm256_loadu_ps(t.scaled.data());
  __m256i add[D], below[D], always[D], weight[D];
  const std::uint8_t* col[D];
  for (int d = 0; d < D; ++d) {
    col[d] = t.columns[d] + begin;
    add[d] = _mm256_set1_epi8(static_cast<char>(static_cast<std::uint8_t>(t.add[d] + 128)));
    below[d] = _mm256_set1_epi8(static_cast<char>(static_cast<std::uint8_t>(t.below[d] ^ 0x80)));
    always[d] = _mm256_set1_epi8(t.always[d] ? static_cast<char>(-1) : 0);
    weight[d] = _mm256_set1_epi8(static_cast<char>(1 << d));
  }
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    __m256i leaf = _mm256_setzero_si256();
    for (int d = 0; d < D; ++d) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col[d] + k));
      const __m256i low = _mm256_or_si256(_mm256_cmpgt_epi8(below[d], _mm256_add_epi8(b, add[d])), always[d]);
      leaf = _mm256_or_si256(leaf, _mm256_and_si256(low, weight[d]));
    }
    const __m128i lo = _mm256_castsi256_si128(leaf);
    const __m128i hi = _mm256_extracti128_si256(leaf, 1);
    const __m256i idx[4] = {_mm256_cvtepu8_epi32(lo), _mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)),
                            _mm256_cvtepu8_epi32(hi), _mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8))};
    for (int q = 0; q < 4; ++q) {
      float* a = acc + k + 8 * q;
      _mm256_storeu_ps(a, _mm256_add_ps(_mm256_loadu_ps(a), _mm256_permutevar8x32_ps(table, idx[q])));
    }
  }
  if (k < n) add_tree_portable<D>(t, begin + k, acc + k, n - k);
}

// 64 rows per step with AVX-512BW: the unsigned byte compare gives each
// level's bit as a mask, the leaf indices are built with masked adds, and
// 16 rows at a time pick their scaled leaf from the 8 held in the low half of
// one register (vpermps). Trees go in pairs: each 64-row slice of the
// accumulators is loaded once, receives the first tree's leaves and then the
// second's (the same float32 additions in the same order as tree by tree),
// and is stored once. D is the deeper tree's depth; the levels a shallower
// tree lacks give bit 0 (see bind_trees).
struct TreeRegisters512 {
  __m512 table;
  __m512i add[3], below[3];
  __mmask64 always[3];
  const std::uint8_t* col[3];
};

template <int D>
__attribute__((target("avx512f,avx512bw"))) inline TreeRegisters512 load_tree512(const BoundTree& t, std::size_t begin) {
  TreeRegisters512 r;
  r.table = _mm512_maskz_loadu_ps(0xFF, t.scaled.data());
  for (int d = 0; d < D; ++d) {
    r.col[d] = t.columns[d] + begin;
    r.add[d] = _mm512_set1_epi8(static_cast<char>(t.add[d]));
    r.below[d] = _mm512_set1_epi8(static_cast<char>(t.below[d]));
    r.always[d] = t.always[d] ? ~__mmask64{0} : __mmask64{0};
  }
  return r;
}

template <int D>
__attribute__((target("avx512f,avx512bw"))) inline __m512i leaves512(const TreeRegisters512& r, std::size_t k) {
  __m512i leaf = _mm512_setzero_si512();
  for (int d = 0; d < D; ++d) {
    const __m512i b = _mm512_loadu_si512(r.col[d] + k);
    const __mmask64 low = _mm512_cmplt_epu8_mask(_mm512_add_epi8(b, r.add[d]), r.below[d]) | r.always[d];
    leaf = _mm512_mask_add_epi8(leaf, low, leaf, _mm512_set1_epi8(static_cast<char>(1 << d)));
  }
  return leaf;
}

// Adds to `a` the scaled leaves of rows 16Q..16Q+15 of a 64-row step. Q is a
// template argument because the lane extract takes an immediate: a loop
// variable compiles only where the optimiser happens to unroll the loop.
// The zero-masked forms with a full mask are the plain instructions; the
// unmasked intrinsics start from an undefined register, which this compiler
// reports as a read of an uninitialized value.
template <int Q>
__attribute__((target("avx512f,avx512bw"))) inline __m512 add_quarter512(__m512 a, __m512i leaf, __m512 table) {
  const __m512i idx = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm512_maskz_extracti32x4_epi32(0xF, leaf, Q));
  return _mm512_add_ps(a, _mm512_maskz_permutexvar_ps(0xFFFF, idx, table));
}

template <int D, int G>
__attribute__((target("avx512f,avx512bw"))) void add_trees_avx512(const BoundTree* t, std::size_t begin, float* acc,
                                                                  std::size_t n) {
  TreeRegisters512 r[G];
  for (int g = 0; g < G; ++g) r[g] = load_tree512<D>(t[g], begin);
  std::size_t k = 0;
  for (; k + 64 <= n; k += 64) {
    __m512 a[4];
    for (int q = 0; q < 4; ++q) a[q] = _mm512_loadu_ps(acc + k + 16 * q);
    for (int g = 0; g < G; ++g) {
      const __m512i leaf = leaves512<D>(r[g], k);
      a[0] = add_quarter512<0>(a[0], leaf, r[g].table);
      a[1] = add_quarter512<1>(a[1], leaf, r[g].table);
      a[2] = add_quarter512<2>(a[2], leaf, r[g].table);
      a[3] = add_quarter512<3>(a[3], leaf, r[g].table);
    }
    for (int q = 0; q < 4; ++q) _mm512_storeu_ps(acc + k + 16 * q, a[q]);
  }
  if (k < n) {
    for (int g = 0; g < G; ++g) add_tree_portable<D>(t[g], begin + k, acc + k, n - k);
  }
}

template <int G>
__attribute__((target("avx512f,avx512bw"))) void add_group_avx512(const BoundTree* t, std::size_t begin, float* acc,
                                                                  std::size_t n) {
  std::uint8_t depth = t[0].depth;
  for (int g = 1; g < G; ++g) depth = std::max(depth, t[g].depth);
  switch (depth) {
    case 1:
      add_trees_avx512<1, G>(t, begin, acc, n);
      break;
    case 2:
      add_trees_avx512<2, G>(t, begin, acc, n);
      break;
    default:
      add_trees_avx512<3, G>(t, begin, acc, n);
      break;
  }
}

__attribute__((target("avx512f,avx512bw"))) void add_all_avx512(std::span<const BoundTree> trees, std::size_t begin,
                                                                float* acc, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 <= trees.size(); i += 2) add_group_avx512<2>(trees.data() + i, begin, acc, n);
  if (i < trees.size()) add_group_avx512<1>(trees.data() + i, begin, acc, n);
}

__attribute__((target("avx2"))) void add_tree_avx2_any(const BoundTree& t, std::size_t begin, float* acc,
                                                       std::size_t n) {
  switch (t.depth) {
    case 1:
      add_tree_avx2<1>(t, begin, acc, n);
      break;
    case 2:
      add_tree_avx2<2>(t, begin, acc, n);
      break;
    default:
      add_tree_avx2<3>(t, begin, acc, n);
      break;
  }
}
#endif

}  // namespace

// ---------------------------------------------------------------------------

Result<std::vector<BoundTree>> bind_trees(std::span<const ScaledTree> trees, const data::BinnedMatrix& matrix) {
  std::vector<BoundTree> out;
  FQ_TRY(guard_alloc("tree scorer", [&] { out.resize(trees.size()); }));
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const ObliviousTree& tree = trees[t].tree;
    if (tree.splits.size() > 3 || tree.splits.empty()) {
      return fail(CoreError::internal("tree scorer: leaf index escaped 0..8"));
    }
    BoundTree& b = out[t];
    b.depth = static_cast<std::uint8_t>(tree.splits.size());
    for (std::size_t level = 0; level < tree.splits.size(); ++level) {
      const Split& s = tree.splits[level];
      if (s.axis >= matrix.data.size()) return fail(CoreError::internal("tree scorer: split axis out of range"));
      const std::vector<std::uint8_t>& column = matrix.data[s.axis];
      if (column.size() < matrix.n_rows) return fail(CoreError::internal("tree scorer: split column shorter than n_rows"));
      b.columns[level] = column.data();
      if (s.missing_left) {
        b.add[level] = 0;
        b.below[level] = static_cast<std::uint8_t>(s.bin_le + 1);  // 0 when bin_le is 255: `always` covers it
        b.always[level] = s.bin_le == 255 ? 1 : 0;
      } else {
        b.add[level] = 255;
        b.below[level] = s.bin_le;
        b.always[level] = 0;
      }
    }
    // Levels beyond the depth read the first split's column and always give
    // bit 0, so a kernel may run the tree at any depth up to 3.
    for (std::size_t level = tree.splits.size(); level < 3; ++level) b.columns[level] = b.columns[0];
    for (std::size_t k = 0; k < 8; ++k) b.scaled[k] = trees[t].alpha * tree.leaves[k];
  }
  return out;
}

void add_trees(std::span<const BoundTree> trees, std::size_t begin, std::span<float> acc, Isa isa) {
  isa = runnable(isa);
#if FQ_X86
  if (isa >= Isa::Avx512) {
    add_all_avx512(trees, begin, acc.data(), acc.size());
    return;
  }
  if (isa >= Isa::Avx2) {
    for (const BoundTree& t : trees) add_tree_avx2_any(t, begin, acc.data(), acc.size());
    return;
  }
#endif
  for (const BoundTree& t : trees) add_tree_portable_any(t, begin, acc.data(), acc.size());
}

void add_trees(std::span<const BoundTree> trees, std::size_t begin, std::span<float> acc) {
  add_trees(trees, begin, acc, detected_isa());
}

// ---------------------------------------------------------------------------

Status Model::validate_binned_matrix(const data::BinnedMatrix& matrix) const {
  if (matrix.data.size() != grids.size()) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("matrix has ", matrix.data.size(), " columns, model has ", grids.size(), " features")));
  }
  bool same_grids = matrix.grids.size() == grids.size();
  for (std::size_t j = 0; same_grids && j < grids.size(); ++j) same_grids = data::same_grid(matrix.grids[j], grids[j]);
  if (!same_grids) return fail(CoreError::shape_mismatch("matrix grids do not match model grids"));
  if (matrix.provenance != provenance) {
    return fail(CoreError::shape_mismatch("matrix provenance does not match model provenance"));
  }
  for (std::size_t j = 0; j < matrix.data.size(); ++j) {
    const std::vector<std::uint8_t>& column = matrix.data[j];
    if (column.size() != matrix.n_rows) {
      return fail(CoreError::shape_mismatch(
          fmt::cat("column ", j, " len ", column.size(), " != n_rows ", matrix.n_rows)));
    }
    const std::uint16_t n_bins = grids[j].n_bins;
    if (column.empty() || max_code(column.data(), column.size()) < n_bins) continue;
    const auto bad = std::find_if(column.begin(), column.end(), [&](std::uint8_t b) { return b >= n_bins; });
    return fail(CoreError::invalid_input(fmt::cat("column ", j, " row ", bad - column.begin(), " bin ", *bad,
                                                  " outside grid n_bins ", n_bins)));
  }
  return {};
}

Status Model::score_trees_prevalidated(const data::BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                                       std::span<float> out) const {
  const std::size_t n = matrix.n_rows;
  if (out.size() != n) {
    return fail(CoreError::shape_mismatch(fmt::cat("out len ", out.size(), " != n_rows ", matrix.n_rows)));
  }
  if (offset && offset->size() != n) {
    return fail(CoreError::shape_mismatch(fmt::cat("offset len ", offset->size(), " != n_rows ", matrix.n_rows)));
  }
  FQ_ASSIGN_OR_RETURN(const std::vector<BoundTree> bound, bind_trees(trees, matrix));
  FQ_ASSIGN_OR_RETURN(const std::vector<BoundCorrection> tables, bind_corrections(correction, matrix));
  alignas(64) float acc[kBlockRows];
  for (std::size_t begin = 0; begin < n; begin += kBlockRows) {
    const std::size_t m = std::min(kBlockRows, n - begin);
    if (offset) {
      const float* o = offset->data() + begin;
      for (std::size_t k = 0; k < m; ++k) acc[k] = o[k] + f0;
    } else {
      for (std::size_t k = 0; k < m; ++k) acc[k] = 0.0f + f0;
    }
    add_trees(bound, begin, std::span<float>(acc, m));
    for (const BoundCorrection& t : tables) FQ_TRY(add_correction(t, begin, std::span<float>(acc, m)));
    std::memcpy(out.data() + begin, acc, m * sizeof(float));
  }
  return {};
}

Status Model::score_trees(const data::BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                          std::span<float> out) const {
  FQ_TRY(validate_binned_matrix(matrix));
  return score_trees_prevalidated(matrix, offset, out);
}

Result<std::vector<float>> Model::predict_binned(const data::BinnedMatrix& matrix) const {
  std::vector<float> out;
  FQ_TRY(guard_alloc("predict_binned output", [&] { out.resize(matrix.n_rows); }));
  FQ_TRY(validate_binned_matrix(matrix));
  FQ_TRY(score_trees_prevalidated(matrix, std::nullopt, out));
  switch (link) {
    case loss::Link::Identity:
      break;
    case loss::Link::Log:
      for (float& v : out) v = loss::inverse_link(loss::Link::Log, v);
      break;
    case loss::Link::Logit:
      for (float& v : out) v = loss::inverse_link(loss::Link::Logit, v);
      break;
  }
  return out;
}

Status Model::score_trees_rows(const data::BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                               std::span<float> out) const {
  FQ_TRY(validate_binned_matrix(matrix));
  if (out.size() != matrix.n_rows) {
    return fail(CoreError::shape_mismatch(fmt::cat("out len ", out.size(), " != n_rows ", matrix.n_rows)));
  }
  // Checked up front so that a bad list writes nothing.
  for (const std::uint32_t r : rows) {
    if (r >= out.size()) return fail(CoreError::internal("score_trees_rows row escaped out"));
  }
  FQ_ASSIGN_OR_RETURN(const std::vector<BoundTree> bound, bind_trees(trees, matrix));
  const bool corrected = has_tables(correction);
  for (const std::uint32_t r : rows) {
    float s = f0;
    for (const BoundTree& t : bound) s = s + t.scaled[t.leaf(r)];
    if (corrected) {
      FQ_ASSIGN_OR_RETURN(const double delta, correction_sum_of_row(*correction, matrix, r));
      s = s + static_cast<float>(delta);
    }
    out[r] = s;
  }
  return {};
}

Result<double> Model::ensemble_f64(std::span<const std::uint8_t> row) const {
  double acc = static_cast<double>(f0);
  for (const ScaledTree& st : trees) {
    FQ_ASSIGN_OR_RETURN(const float leaf, st.tree.lookup(row));
    acc = acc + static_cast<double>(st.alpha) * static_cast<double>(leaf);
  }
  FQ_ASSIGN_OR_RETURN(const double delta, correction_delta(row));
  return acc + delta;
}

}  // namespace fq::engine
