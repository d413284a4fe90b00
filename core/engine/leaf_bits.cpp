#include "core/engine/leaf_bits.h"

#include <algorithm>
#include <array>

#if FQ_X86
#include <immintrin.h>
#endif

#include "core/parallel.h"

namespace fq::engine {
namespace {

#if FQ_X86
// set_leaf_bits on rows [begin, end) of a sample of every row in order, 32
// rows at a time: the side of each bin from two compares (bin <= bin_le,
// and the missing bin 0 to its own side), the node counts from compare
// masks. tally[node] gets the rows of each node below kNodes; rows beyond
// them are left for the caller to find in the total.
template <std::size_t kNodes>
[[gnu::target("avx2,popcnt")]] std::size_t set_bits_every_row_avx2(
    const std::uint8_t* col, std::uint8_t* leaf, std::size_t begin, std::size_t end, const Split& split,
    unsigned level, const std::array<std::uint8_t, 256>& bit, std::array<std::uint32_t, kNodes>& tally) {
  const __m256i thr = _mm256_set1_epi8(static_cast<char>(split.bin_le));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i level_bit = _mm256_set1_epi8(static_cast<char>(1u << level));
  std::size_t i = begin;
  for (; i + 32 <= end; i += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + i));
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(leaf + i));
    const __m256i le = _mm256_cmpeq_epi8(_mm256_max_epu8(c, thr), thr);
    const __m256i missing = _mm256_cmpeq_epi8(c, zero);
    const __m256i low = split.missing_left ? _mm256_or_si256(le, missing) : _mm256_andnot_si256(missing, le);
    const __m256i next = _mm256_or_si256(l, _mm256_and_si256(low, level_bit));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(leaf + i), next);
    for (std::size_t k = 0; k < kNodes; ++k) {
      const __m256i is_k = _mm256_cmpeq_epi8(next, _mm256_set1_epi8(static_cast<char>(k)));
      tally[k] += static_cast<std::uint32_t>(
          __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(is_k))));
    }
  }
  for (; i < end; ++i) {
    const auto l = static_cast<std::uint8_t>(leaf[i] | bit[col[i]]);
    leaf[i] = l;
    if (l < kNodes) ++tally[l];
  }
  std::size_t counted = 0;
  for (std::uint32_t t : tally) counted += t;
  return counted;
}
#endif

}  // namespace

bool is_every_row(std::span<const std::uint32_t> rows, std::size_t n_rows) {
  if (rows.size() != n_rows) return false;
  std::uint32_t off = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) off |= rows[i] ^ static_cast<std::uint32_t>(i);
  return off == 0;
}

// The plain path reads each row's bit from a table over the 256 codes, so
// the row loop has no data-dependent branch. Rows are distinct, so the
// pieces write disjoint bytes.
Status set_leaf_bits(const data::BinnedMatrix& matrix, const Split& split, unsigned level,
                     std::span<const std::uint32_t> rows, bool every_row, std::vector<std::uint8_t>& leaf_map,
                     PieceCounts& counts, Isa isa) {
  if (split.axis >= matrix.data.size()) return fail(CoreError::internal("split col"));
  const std::vector<std::uint8_t>& column = matrix.data[split.axis];
  std::array<std::uint8_t, 256> bit{};
  for (unsigned b = 0; b < 256; ++b) {
    bit[b] = static_cast<std::uint8_t>(static_cast<unsigned>(split.goes_low(static_cast<std::uint8_t>(b))) << level);
  }
  FQ_TRY(guard_alloc("leaf counts", [&] { counts.assign(par::chunk_count(rows.size(), kSiblingPieceRows), {}); }));
  const std::size_t n_nodes = std::size_t{2} << level;
  const std::size_t limit = std::min(leaf_map.size(), column.size());
  const bool on_vectors = every_row && runnable(isa) >= Isa::Avx2;
  return par::for_each_chunk<kSiblingPieceRows>(rows.size(), [&, limit](std::size_t c, std::size_t begin, std::size_t end) -> Status {
    // Locals: byte stores through the vector or the captures would make the
    // compiler reload their pointers on every row. Four interleaved tallies,
    // so that runs of rows in one node do not wait on each other's increments.
    std::uint8_t* const leaf = leaf_map.data();
    const std::uint8_t* const col = column.data();
    const std::uint8_t* const table = bit.data();
    const std::uint32_t* const row = rows.data();
#if FQ_X86
    if (on_vectors && end <= limit) {
      const auto vector_pass = [&]<std::size_t kNodes>() -> Status {
        std::array<std::uint32_t, kNodes> tally{};
        if (set_bits_every_row_avx2<kNodes>(col, leaf, begin, end, split, level, bit, tally) != end - begin) {
          return fail(CoreError::internal("leaf set node beyond the level"));
        }
        std::copy(tally.begin(), tally.end(), counts[c].begin());
        return {};
      };
      switch (n_nodes) {
        case 2: return vector_pass.template operator()<2>();
        case 4: return vector_pass.template operator()<4>();
        case 8: return vector_pass.template operator()<8>();
        default: break;
      }
    }
#else
    (void)on_vectors;
#endif
    std::array<std::array<std::uint32_t, 256>, 4> tallies{};
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t r = row[i];
      if (r >= limit) [[unlikely]] {
        return fail(CoreError::internal(r >= leaf_map.size() ? "leaf set" : "split col"));
      }
      const auto l = static_cast<std::uint8_t>(leaf[r] | table[col[r]]);
      leaf[r] = l;
      ++tallies[i & 3][l];
    }
    for (std::size_t l = n_nodes; l < 256; ++l) {
      if (tallies[0][l] + tallies[1][l] + tallies[2][l] + tallies[3][l] != 0) {
        return fail(CoreError::internal("leaf set node beyond the level"));
      }
    }
    for (std::size_t l = 0; l < n_nodes; ++l) {
      counts[c][l] = tallies[0][l] + tallies[1][l] + tallies[2][l] + tallies[3][l];
    }
    return {};
  });
}

}  // namespace fq::engine
