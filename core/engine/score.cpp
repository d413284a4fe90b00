#include "core/engine/score.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
template <int D, class T>
void add_tree_portable(const BoundTree& t, const T* table, std::size_t begin, T* acc, std::size_t n) {
  const std::uint8_t* c0 = t.columns[0] + begin;
  const std::uint8_t* c1 = D >= 2 ? t.columns[1] + begin : c0;
  const std::uint8_t* c2 = D >= 3 ? t.columns[2] + begin : c0;
  const std::array<std::uint8_t, 3> add = t.add, below = t.below, always = t.always;
  std::array<T, 8> scaled;
  std::copy_n(table, 8, scaled.begin());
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

template <class T>
void add_tree_portable_any(const BoundTree& t, const T* table, std::size_t begin, T* acc, std::size_t n) {
  switch (t.depth) {
    case 1:
      add_tree_portable<1>(t, table, begin, acc, n);
      break;
    case 2:
      add_tree_portable<2>(t, table, begin, acc, n);
      break;
    default:
      add_tree_portable<3>(t, table, begin, acc, n);
      break;
  }
}

#if FQ_X86
// 32 rows per step. Bytes are compared as signed after moving both sides by
// 128, which is the unsigned compare of BoundTree::bit; the leaf indices
// (0..7) then pick from the 8 scaled leaves: float32 ones held in one
// register (vpermps), 8 rows at a time; float64 ones gathered, 4 rows at a
// time.
template <int D>
struct TreeRegisters256 {
  __m256i add[D], below[D], always[D], weight[D];
  const std::uint8_t* col[D];
};

template <int D>
__attribute__((target("avx2"))) TreeRegisters256<D> load_tree256(const BoundTree& t, std::size_t begin) {
  TreeRegisters256<D> r;
  for (int d = 0; d < D; ++d) {
    r.col[d] = t.columns[d] + begin;
    r.add[d] = _mm256_set1_epi8(static_cast<char>(static_cast<std::uint8_t>(t.add[d] + 128)));
    r.below[d] = _mm256_set1_epi8(static_cast<char>(static_cast<std::uint8_t>(t.below[d] ^ 0x80)));
    r.always[d] = _mm256_set1_epi8(t.always[d] ? static_cast<char>(-1) : 0);
    r.weight[d] = _mm256_set1_epi8(static_cast<char>(1 << d));
  }
  return r;
}

template <int D>
__attribute__((target("avx2"))) inline __m256i leaves256(const TreeRegisters256<D>& r, std::size_t k) {
  __m256i leaf = _mm256_setzero_si256();
  for (int d = 0; d < D; ++d) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.col[d] + k));
    const __m256i low = _mm256_or_si256(_mm256_cmpgt_epi8(r.below[d], _mm256_add_epi8(b, r.add[d])), r.always[d]);
    leaf = _mm256_or_si256(leaf, _mm256_and_si256(low, r.weight[d]));
  }
  return leaf;
}

template <int D>
__attribute__((target("avx2"))) void add_tree_avx2(const BoundTree& t, const float* scaled, std::size_t begin,
                                                   float* acc, std::size_t n) {
  const __m256 table = _mm256_loadu_ps(scaled);
  const TreeRegisters256<D> r = load_tree256<D>(t, begin);
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m256i leaf = leaves256<D>(r, k);
    const __m128i lo = _mm256_castsi256_si128(leaf);
    const __m128i hi = _mm256_extracti128_si256(leaf, 1);
    const __m256i idx[4] = {_mm256_cvtepu8_epi32(lo), _mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)),
                            _mm256_cvtepu8_epi32(hi), _mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8))};
    for (int q = 0; q < 4; ++q) {
      float* a = acc + k + 8 * q;
      _mm256_storeu_ps(a, _mm256_add_ps(_mm256_loadu_ps(a), _mm256_permutevar8x32_ps(table, idx[q])));
    }
  }
  if (k < n) add_tree_portable<D>(t, scaled, begin + k, acc + k, n - k);
}

template <int D>
__attribute__((target("avx2"))) void add_tree_avx2(const BoundTree& t, const double* scaled, std::size_t begin,
                                                   double* acc, std::size_t n) {
  const TreeRegisters256<D> r = load_tree256<D>(t, begin);
  // Every lane on: the unmasked gather starts from an undefined register.
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    alignas(32) std::uint8_t leaf[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(leaf), leaves256<D>(r, k));
    for (int q = 0; q < 8; ++q) {
      std::int32_t four;
      std::memcpy(&four, leaf + 4 * q, sizeof four);
      const __m128i idx = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
      double* a = acc + k + 4 * q;
      const __m256d leaves = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), scaled, idx, all, 8);
      _mm256_storeu_pd(a, _mm256_add_pd(_mm256_loadu_pd(a), leaves));
    }
  }
  if (k < n) add_tree_portable<D>(t, scaled, begin + k, acc + k, n - k);
}

// 64 rows per step with AVX-512BW: the unsigned byte compare gives each
// level's bit as a mask, the leaf indices are built with masked adds, and
// the rows pick their scaled leaf from the 8 held in one register: 16
// float32 rows at a time (vpermps) or 8 float64 rows (vpermpd). Trees go in
// pairs: each 64-row slice of the accumulators is loaded once, receives the
// first tree's leaves and then the second's (the same additions in the same
// order as tree by tree), and is stored once. D is the deeper tree's depth;
// the levels a shallower tree lacks give bit 0 (see bind_trees).
struct TreeRegisters512 {
  __m512i add[3], below[3];
  __mmask64 always[3];
  const std::uint8_t* col[3];
};

template <int D>
__attribute__((target("avx512f,avx512bw"))) inline TreeRegisters512 load_tree512(const BoundTree& t, std::size_t begin) {
  TreeRegisters512 r;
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

// The registers of one element type: a 64-row step is kParts registers of
// accumulators, and part P adds the scaled leaves of its rows. P is a
// template argument because the lane extract takes an immediate: a loop
// variable compiles only where the optimiser happens to unroll the loop.
// The zero-masked forms with a full mask are the plain instructions; the
// unmasked intrinsics start from an undefined register, which this compiler
// reports as a read of an uninitialized value.
template <class T>
struct Lanes512;

template <>
struct Lanes512<float> {
  using Vec = __m512;
  static constexpr int kParts = 4;
  __attribute__((target("avx512f,avx512bw"))) static Vec table(const float* scaled) {
    return _mm512_maskz_loadu_ps(0xFF, scaled);
  }
  __attribute__((target("avx512f,avx512bw"))) static Vec load(const float* p) { return _mm512_loadu_ps(p); }
  __attribute__((target("avx512f,avx512bw"))) static void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
  template <int P>
  __attribute__((target("avx512f,avx512bw"))) static Vec add_part(Vec a, __m512i leaf, Vec table) {
    const __m512i idx = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm512_maskz_extracti32x4_epi32(0xF, leaf, P));
    return _mm512_add_ps(a, _mm512_maskz_permutexvar_ps(0xFFFF, idx, table));
  }
};

template <>
struct Lanes512<double> {
  using Vec = __m512d;
  static constexpr int kParts = 8;
  __attribute__((target("avx512f,avx512bw"))) static Vec table(const double* scaled) {
    return _mm512_loadu_pd(scaled);
  }
  __attribute__((target("avx512f,avx512bw"))) static Vec load(const double* p) { return _mm512_loadu_pd(p); }
  __attribute__((target("avx512f,avx512bw"))) static void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
  template <int P>
  __attribute__((target("avx512f,avx512bw"))) static Vec add_part(Vec a, __m512i leaf, Vec table) {
    const __m128i sixteen = _mm512_maskz_extracti32x4_epi32(0xF, leaf, P / 2);
    const __m128i eight = P % 2 == 0 ? sixteen : _mm_srli_si128(sixteen, 8);
    const __m512i idx = _mm512_maskz_cvtepu8_epi64(0xFF, eight);
    return _mm512_add_pd(a, _mm512_maskz_permutexvar_pd(0xFF, idx, table));
  }
};

template <class T, std::size_t... P>
__attribute__((target("avx512f,avx512bw"))) inline void add_parts512(typename Lanes512<T>::Vec* a, __m512i leaf,
                                                                     typename Lanes512<T>::Vec table,
                                                                     std::index_sequence<P...>) {
  ((a[P] = Lanes512<T>::template add_part<static_cast<int>(P)>(a[P], leaf, table)), ...);
}

template <int D, int G, class T>
__attribute__((target("avx512f,avx512bw"))) void add_trees_avx512(const BoundTree* t, const T* const* scaled,
                                                                  std::size_t begin, T* acc, std::size_t n) {
  using L = Lanes512<T>;
  constexpr int kStep = 64 / L::kParts;
  TreeRegisters512 r[G];
  typename L::Vec table[G];
  for (int g = 0; g < G; ++g) {
    r[g] = load_tree512<D>(t[g], begin);
    table[g] = L::table(scaled[g]);
  }
  std::size_t k = 0;
  for (; k + 64 <= n; k += 64) {
    typename L::Vec a[L::kParts];
    for (int q = 0; q < L::kParts; ++q) a[q] = L::load(acc + k + kStep * q);
    for (int g = 0; g < G; ++g)
      add_parts512<T>(a, leaves512<D>(r[g], k), table[g], std::make_index_sequence<L::kParts>());
    for (int q = 0; q < L::kParts; ++q) L::store(acc + k + kStep * q, a[q]);
  }
  if (k < n) {
    for (int g = 0; g < G; ++g) add_tree_portable<D>(t[g], scaled[g], begin + k, acc + k, n - k);
  }
}

template <int G, class T>
__attribute__((target("avx512f,avx512bw"))) void add_group_avx512(const BoundTree* t, const T* const* scaled,
                                                                  std::size_t begin, T* acc, std::size_t n) {
  std::uint8_t depth = t[0].depth;
  for (int g = 1; g < G; ++g) depth = std::max(depth, t[g].depth);
  switch (depth) {
    case 1:
      add_trees_avx512<1, G>(t, scaled, begin, acc, n);
      break;
    case 2:
      add_trees_avx512<2, G>(t, scaled, begin, acc, n);
      break;
    default:
      add_trees_avx512<3, G>(t, scaled, begin, acc, n);
      break;
  }
}

template <class T, class Table>
__attribute__((target("avx512f,avx512bw"))) void add_all_avx512(std::span<const BoundTree> trees, const Table& table,
                                                                std::size_t begin, T* acc, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 <= trees.size(); i += 2) {
    const T* scaled[2] = {table(i), table(i + 1)};
    add_group_avx512<2>(trees.data() + i, scaled, begin, acc, n);
  }
  if (i < trees.size()) {
    const T* scaled[1] = {table(i)};
    add_group_avx512<1>(trees.data() + i, scaled, begin, acc, n);
  }
}

template <class T>
__attribute__((target("avx2"))) void add_tree_avx2_any(const BoundTree& t, const T* scaled, std::size_t begin, T* acc,
                                                       std::size_t n) {
  switch (t.depth) {
    case 1:
      add_tree_avx2<1>(t, scaled, begin, acc, n);
      break;
    case 2:
      add_tree_avx2<2>(t, scaled, begin, acc, n);
      break;
    default:
      add_tree_avx2<3>(t, scaled, begin, acc, n);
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

namespace {

// Every tree in order on every accumulator, on the best path at or below
// `isa`; table(i) is tree i's eight scaled leaves.
template <class T, class Table>
void add_trees_on(std::span<const BoundTree> trees, const Table& table, std::size_t begin, std::span<T> acc, Isa isa) {
  isa = runnable(isa);
#if FQ_X86
  if (isa >= Isa::Avx512) {
    add_all_avx512(trees, table, begin, acc.data(), acc.size());
    return;
  }
  if (isa >= Isa::Avx2) {
    for (std::size_t i = 0; i < trees.size(); ++i) add_tree_avx2_any(trees[i], table(i), begin, acc.data(), acc.size());
    return;
  }
#endif
  for (std::size_t i = 0; i < trees.size(); ++i)
    add_tree_portable_any(trees[i], table(i), begin, acc.data(), acc.size());
}

}  // namespace

void add_trees(std::span<const BoundTree> trees, std::size_t begin, std::span<float> acc, Isa isa) {
  add_trees_on(trees, [&](std::size_t i) { return trees[i].scaled.data(); }, begin, acc, isa);
}

void add_trees_f64(std::span<const BoundTree> trees, std::span<const std::array<double, 8>> scaled, std::size_t begin,
                   std::span<double> acc, Isa isa) {
  add_trees_on(trees.first(std::min(trees.size(), scaled.size())), [&](std::size_t i) { return scaled[i].data(); },
               begin, acc, isa);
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
