/*
 * Grows one oblivious tree level by level: each level builds a histogram over the admissible axes,
 * picks one split shared by every node of the level, and writes each listed row's level bit into a
 * byte-per-row leaf map. grow_oblivious_tree_with_leaf_map picks the histogram builder, float64
 * sums of the float gradients or int64 sums of per-tree quantized statistics, and grow_with runs
 * the levels against either through its one build member. From level 1 on, level_histogram reuses
 * the previous level's histogram by building only the smaller child and subtracting, so grow_with
 * keeps that parent level between iterations. Leaf values come from the final leaf map after the
 * last level.
 */
#include "core/engine/grow.h"

#include <algorithm>
#include <array>

#include "core/engine/hist.h"
#include "core/engine/leaf.h"
#include "core/engine/leaf_bits.h"
#include "core/engine/profile.h"
#include "core/engine/qhist.h"
#include "core/engine/split.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

// Level histograms from float32 gradients summed in float64. The grower is
// written against the one member `build`, which the quantized builder below
// shares.
struct FullHistBuilder {
  // The builders hold references only, so they must not outlive the matrix and statistics of the
  // tree being grown.
  const data::BinnedMatrix& matrix;
  const loss::GradHess& gh;
  std::span<const float> weights;
  bool unit_weights;
  Isa isa;

  Result<Hist> build(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                     std::size_t n_leaves, std::span<const std::uint32_t> axes) const {
    return build_histogram(HistInput{matrix, gh, rows, leaf_map, n_leaves, weights, unit_weights}, axes, isa);
  }
};

// Level histograms from int64 sums of the tree's quantized statistics.
struct QuantHistBuilder {
  const data::BinnedMatrix& matrix;
  // q is quantized once per tree, so every level of the tree sums the same rounded statistics.
  const QuantGradHess& q;
  std::span<const float> weights;
  bool unit_weights;

  Result<Hist> build(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                     std::size_t n_leaves, std::span<const std::uint32_t> axes) const {
    return build_quantized_histogram(QHistInput{matrix, &q, rows, leaf_map, n_leaves, weights, unit_weights}, axes);
  }
};

// The previous level's histogram and its axes; the current level's axes are a subset of them,
// since admissible axes only shrink as raw features are used.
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
  // Level L has 2^L nodes: 1, 2 and 4 for levels 0, 1 and 2.
  const std::size_t n_leaves = std::size_t{1} << level;
  if (level == 0 || !parent) return builder.build(rows, leaf_map, n_leaves, axes);
  // The plan names, per parent, the child with fewer rows according to counts; only those rows are
  // histogrammed.
  FQ_ASSIGN_OR_RETURN(const SiblingPlan plan, plan_sibling_subtraction(rows, leaf_map, level, counts));
  FQ_ASSIGN_OR_RETURN(Hist hist, builder.build(plan.smaller_rows, leaf_map, n_leaves, axes));
  // Maps each current axis to its position in the parent's axis list so the subtraction reads the
  // matching parent slices.
  FQ_ASSIGN_OR_RETURN(const std::vector<std::size_t> axis_map, map_axes_to_parent(axes, parent->axes));
  FQ_TRY(subtract_sibling_into(hist, parent->hist, plan.triples, axis_map));
  return hist;
}

bool group_allows(const GrowParams& params, data::FeatureId raw, std::span<const data::FeatureId> used) {
  // Without groups every feature passes. Otherwise raw passes only if one group holds it and every
  // feature used so far: with groups {0,1} and {2} and feature 0 used, feature 1 passes and
  // feature 2 does not; a feature in no group never passes.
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
                                           std::span<const std::uint32_t> candidate_axes, const GrowParams& params,
                                           Isa isa) {
  std::vector<std::uint8_t> leaf_map;
  // Every row starts in leaf 0; later levels set their bits for the listed rows only.
  FQ_TRY(guard_alloc("leaf assignment", [&] { leaf_map.assign(matrix.n_rows, 0); }));
  const bool every_row = is_every_row(rows, matrix.n_rows);
  std::vector<Split> splits;
  std::vector<std::uint8_t> codes;
  std::vector<data::FeatureId> used_raw;
  std::vector<std::uint32_t> chosen;
  std::optional<ParentLevel> parent;
  PieceCounts counts;
  // Depth cap: each split uses a new raw feature, so depth is the interaction order capped at 3;
  // order 2 stops after two splits.
  const std::size_t max_depth = std::min<std::size_t>(params.max_interaction_order, 3);
  const TableBudgetPenalty budget = TableBudgetPenalty::from(params);

  for (unsigned level = 0; level < 3 && used_raw.size() < max_depth; ++level) {
    std::vector<std::uint32_t> axes = admissible_axes(matrix, candidate_axes, used_raw, params);
    if (axes.empty()) break;
    std::vector<double> multipliers;
    // The budget multipliers depend on the axes already chosen, so they are recomputed every level
    // and stay empty when the penalty is off.
    if (budget.on()) {
      FQ_ASSIGN_OR_RETURN(multipliers, budget.multipliers(matrix, chosen, axes));
    }
    FQ_ASSIGN_OR_RETURN(Hist hist, prof::timed("grow.hist_build", [&] {
                          return level_histogram(builder, rows, leaf_map, level, axes, parent, counts);
                        }));
    std::vector<std::size_t> n_bins;
    n_bins.reserve(axes.size());
    for (const std::uint32_t a : axes) n_bins.push_back(matrix.grids[a].n_bins);
    const LevelSearch search{hist, axes, n_bins, multipliers, codes, level, isa};
    FQ_ASSIGN_OR_RETURN(const std::optional<SplitCandidate> best,
                        prof::timed("grow.split_find", [&] { return find_best_split(search, params); }));
    // No acceptable split ends the tree at its current depth; at level 0 the result is none.
    if (!best) break;

    // The chosen axis indexes provenance and the column data below, so both bounds are checked
    // first.
    if (best->axis >= matrix.provenance.size()) return fail(CoreError::internal("split axis provenance"));
    if (best->axis >= matrix.data.size()) return fail(CoreError::internal("split col"));
    const Split split{best->axis, static_cast<std::uint8_t>(best->bin_le), best->missing_left};
    splits.push_back(split);
    // codes carries the monotone code of each chosen split into the next level's search through
    // LevelSearch.
    codes.push_back(params.monotone_code(best->axis));
    used_raw.push_back(matrix.provenance[best->axis].raw);
    chosen.push_back(best->axis);
    // Rewrites the leaf map and the node counts that the next level's sibling plan reads.
    FQ_TRY(set_leaf_bits(matrix, split, level, rows, every_row, leaf_map, counts, isa));
    // Only levels 0 and 1 feed a following level, so level 2's histogram is not kept.
    if (level <= 1) {
      parent = ParentLevel{std::move(hist), std::move(axes)};
    } else {
      parent.reset();
    }
  }
  if (splits.empty()) return std::optional<GrownTree>{};

  // Leaf values are computed from the float gradients gh even when the histograms were quantized.
  FQ_ASSIGN_OR_RETURN(const LeafValues leaves, compute_leaf_values(gh, rows, leaf_map, splits, params, isa));
  FQ_ASSIGN_OR_RETURN(ObliviousTree tree, ObliviousTree::try_new(std::move(splits), leaves, matrix.provenance));
  return std::optional<GrownTree>{GrownTree{std::move(tree), std::move(leaf_map)}};
}

}  // namespace

std::vector<std::uint32_t> admissible_axes(const data::BinnedMatrix& matrix, std::span<const std::uint32_t> candidates,
                                           std::span<const data::FeatureId> used_raw, const GrowParams& params) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t a : candidates) {
    // Out-of-range axes are skipped rather than failing, and grids of 2 bins or fewer are never
    // split.
    if (a >= matrix.grids.size() || a >= matrix.provenance.size()) continue;
    if (matrix.grids[a].n_bins <= 2) continue;
    const data::FeatureId raw = matrix.provenance[a].raw;
    // Exclusion is by raw feature, not axis, so no two axes of one raw feature split the same
    // tree.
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
  // Detected once per tree and shared by the builder, the split search, the leaf bits and the leaf
  // values.
  const Isa isa = detected_isa();
  switch (params.hist) {
    case HistKind::Full:
      return grow_with(FullHistBuilder{matrix, gh, weights, params.unit_weights, isa}, matrix, gh, rows,
                       candidate_axes, params, isa);
    case HistKind::Quantized: {
      // Once per tree, before any level: a non-finite statistic fails here.
      FQ_ASSIGN_OR_RETURN(const QuantGradHess q, quantize_grad_hess(gh, params.seed, params.round));
      return grow_with(QuantHistBuilder{matrix, q, weights, params.unit_weights}, matrix, gh, rows, candidate_axes,
                       params, isa);
    }
  }
  // Reached only for a HistKind value outside the two handled cases.
  return fail(CoreError::internal("unknown histogram kind"));
}

}  // namespace fq::engine
