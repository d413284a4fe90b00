#include "core/engine/grow.h"

#include <algorithm>
#include <array>

#include <immintrin.h>

#include "core/engine/hist.h"
#include "core/engine/leaf.h"
#include "core/engine/split.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

// Level histograms from float32 gradients summed in float64. A quantized
// builder (integer sums over a per-tree quantization) would be a second type
// with the same `build`; the grower is written against that one member.
struct FullHistBuilder {
  const data::BinnedMatrix& matrix;
  const loss::GradHess& gh;
  std::span<const float> weights;
  bool unit_weights;

  Result<Hist> build(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                     std::size_t n_leaves, std::span<const std::uint32_t> axes) const {
    return build_histogram(HistInput{matrix, gh, rows, leaf_map, n_leaves, weights, unit_weights}, axes);
  }
};

struct ParentLevel {
  Hist hist;
  std::vector<std::uint32_t> axes;
};

// Level 0 is built directly; deeper levels build the smaller child of every
// parent and subtract it from the parent level. `counts` are the node counts
// of the rows taken when the leaf map was last written.
template <class Builder>
Result<Hist> level_histogram(const Builder& builder, std::span<const std::uint32_t> rows,
                             std::span<const std::uint8_t> leaf_map, unsigned level,
                             std::span<const std::uint32_t> axes, const std::optional<ParentLevel>& parent,
                             const PieceCounts& counts) {
  const std::size_t n_leaves = std::size_t{1} << level;
  if (level == 0 || !parent) return builder.build(rows, leaf_map, n_leaves, axes);
  FQ_ASSIGN_OR_RETURN(const SiblingPlan plan, plan_sibling_subtraction(rows, leaf_map, level, counts));
  FQ_ASSIGN_OR_RETURN(Hist hist, builder.build(plan.smaller_rows, leaf_map, n_leaves, axes));
  FQ_ASSIGN_OR_RETURN(const std::vector<std::size_t> axis_map, map_axes_to_parent(axes, parent->axes));
  FQ_TRY(subtract_sibling_into(hist, parent->hist, plan.triples, axis_map));
  return hist;
}

// Sets bit `level` of every listed row by the leaf addressing rule, read from
// a table over the 256 codes so the row loop has no data-dependent branch,
// and counts the rows of every node of the next level, piece by piece, for
// its sibling plan. Rows are distinct, so the pieces write disjoint bytes.
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// True when the sample is every row in order, so that row i is rows[i].
bool is_every_row(std::span<const std::uint32_t> rows, std::size_t n_rows) {
  if (rows.size() != n_rows) return false;
  std::uint32_t off = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) off |= rows[i] ^ static_cast<std::uint32_t>(i);
  return off == 0;
}

// set_leaf_bits on rows [begin, end) of a sample of every row in order, 32
// rows at a time: the side of each bin from two compares (bin <= bin_le,
// and the missing bin 0 to its own side), the node counts from compare
// masks. tally[node] gets the rows of each node below kNodes; rows beyond
// them are left for the caller to find in the total.
template <std::size_t kNodes>
__attribute__((target("avx2,popcnt"))) std::size_t set_bits_every_row_avx2(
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

Status set_leaf_bits(const data::BinnedMatrix& matrix, const Split& split, unsigned level,
                     std::span<const std::uint32_t> rows, bool every_row, std::vector<std::uint8_t>& leaf_map,
                     PieceCounts& counts) {
  if (split.axis >= matrix.data.size()) return fail(CoreError::internal("split col"));
  const std::vector<std::uint8_t>& column = matrix.data[split.axis];
  std::array<std::uint8_t, 256> bit{};
  for (unsigned b = 0; b < 256; ++b) {
    bit[b] = static_cast<std::uint8_t>(static_cast<unsigned>(split.goes_low(static_cast<std::uint8_t>(b))) << level);
  }
  FQ_TRY(guard_alloc("leaf counts", [&] { counts.assign(par::chunk_count(rows.size(), kSiblingPieceRows), {}); }));
  const std::size_t n_nodes = std::size_t{2} << level;
  const std::size_t limit = std::min(leaf_map.size(), column.size());
  return par::for_each_chunk<kSiblingPieceRows>(rows.size(), [&, limit](std::size_t c, std::size_t begin, std::size_t end) -> Status {
    // Locals: byte stores through the vector or the captures would make the
    // compiler reload their pointers on every row. Four interleaved tallies,
    // so that runs of rows in one node do not wait on each other's increments.
    std::uint8_t* const leaf = leaf_map.data();
    const std::uint8_t* const col = column.data();
    const std::uint8_t* const table = bit.data();
    const std::uint32_t* const row = rows.data();
    if (every_row && end <= limit && has_avx2()) {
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

bool group_allows(const GrowParams& params, data::FeatureId raw, std::span<const data::FeatureId> used) {
  if (!params.interaction_groups) return true;
  const auto contains = [](const std::vector<std::uint32_t>& group, data::FeatureId f) {
    return std::find(group.begin(), group.end(), f) != group.end();
  };
  for (const std::vector<std::uint32_t>& group : *params.interaction_groups) {
    if (!contains(group, raw)) continue;
    if (std::all_of(used.begin(), used.end(), [&](data::FeatureId u) { return contains(group, u); })) return true;
  }
  return false;
}

template <class Builder>
Result<std::optional<GrownTree>> grow_with(const Builder& builder, const data::BinnedMatrix& matrix,
                                           const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                                           std::span<const std::uint32_t> candidate_axes, const GrowParams& params) {
  std::vector<std::uint8_t> leaf_map;
  FQ_TRY(guard_alloc("leaf assignment", [&] { leaf_map.assign(matrix.n_rows, 0); }));
  const bool every_row = is_every_row(rows, matrix.n_rows);
  std::vector<Split> splits;
  std::vector<std::uint8_t> codes;
  std::vector<data::FeatureId> used_raw;
  std::vector<std::uint32_t> chosen;
  std::optional<ParentLevel> parent;
  PieceCounts counts;
  const std::size_t max_depth = std::min<std::size_t>(params.max_interaction_order, 3);
  const TableBudgetPenalty budget = TableBudgetPenalty::from(params);

  for (unsigned level = 0; level < 3 && used_raw.size() < max_depth; ++level) {
    std::vector<std::uint32_t> axes = admissible_axes(matrix, candidate_axes, used_raw, params);
    if (axes.empty()) break;
    std::vector<double> multipliers;
    if (budget.on()) {
      FQ_ASSIGN_OR_RETURN(multipliers, budget.multipliers(matrix, chosen, axes));
    }
    FQ_ASSIGN_OR_RETURN(Hist hist, level_histogram(builder, rows, leaf_map, level, axes, parent, counts));
    std::vector<std::size_t> n_bins;
    n_bins.reserve(axes.size());
    for (const std::uint32_t a : axes) n_bins.push_back(matrix.grids[a].n_bins);
    const LevelSearch search{hist, axes, n_bins, multipliers, codes, level};
    FQ_ASSIGN_OR_RETURN(const std::optional<SplitCandidate> best, find_best_split(search, params));
    if (!best) break;

    if (best->axis >= matrix.provenance.size()) return fail(CoreError::internal("split axis provenance"));
    if (best->axis >= matrix.data.size()) return fail(CoreError::internal("split col"));
    const Split split{best->axis, static_cast<std::uint8_t>(best->bin_le), best->missing_left};
    splits.push_back(split);
    codes.push_back(params.monotone_code(best->axis));
    used_raw.push_back(matrix.provenance[best->axis].raw);
    chosen.push_back(best->axis);
    FQ_TRY(set_leaf_bits(matrix, split, level, rows, every_row, leaf_map, counts));
    if (level <= 1) {
      parent = ParentLevel{std::move(hist), std::move(axes)};
    } else {
      parent.reset();
    }
  }
  if (splits.empty()) return std::optional<GrownTree>{};

  FQ_ASSIGN_OR_RETURN(const LeafValues leaves, compute_leaf_values(gh, rows, leaf_map, splits, params));
  FQ_ASSIGN_OR_RETURN(ObliviousTree tree, ObliviousTree::try_new(std::move(splits), leaves, matrix.provenance));
  return std::optional<GrownTree>{GrownTree{std::move(tree), std::move(leaf_map)}};
}

}  // namespace

std::vector<std::uint32_t> admissible_axes(const data::BinnedMatrix& matrix, std::span<const std::uint32_t> candidates,
                                           std::span<const data::FeatureId> used_raw, const GrowParams& params) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t a : candidates) {
    if (a >= matrix.grids.size() || a >= matrix.provenance.size()) continue;
    if (matrix.grids[a].n_bins <= 2) continue;
    const data::FeatureId raw = matrix.provenance[a].raw;
    if (std::find(used_raw.begin(), used_raw.end(), raw) != used_raw.end()) continue;
    if (!group_allows(params, raw, used_raw)) continue;
    out.push_back(a);
  }
  return out;
}

Result<std::optional<GrownTree>> grow_oblivious_tree_with_leaf_map(const data::BinnedMatrix& matrix,
                                                                   const loss::GradHess& gh,
                                                                   std::span<const float> weights,
                                                                   std::span<const std::uint32_t> rows,
                                                                   std::span<const std::uint32_t> candidate_axes,
                                                                   const GrowParams& params) {
  switch (params.hist) {
    case HistKind::Full:
      return grow_with(FullHistBuilder{matrix, gh, weights, params.unit_weights}, matrix, gh, rows, candidate_axes,
                       params);
  }
  return fail(CoreError::internal("unknown histogram kind"));
}

}  // namespace fq::engine
