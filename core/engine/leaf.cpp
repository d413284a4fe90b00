/*
 * Computes the float32 leaf values of an oblivious tree of at most three levels from per-row
 * gradients and hessians. A caller-supplied leaf map gives each listed row's leaf index, and
 * `refit_tree_leaves` can rebuild it from the splits. `leaf_values` sums g and h per leaf and
 * takes the Newton step times eta. `clamp_monotone` then pools leaf pairs. When path smoothing is
 * on, `leaf_aggregates` and `apply_path_smooth` blend each leaf with its ancestors, and the
 * pooling runs again. Every failure comes back as a Result or Status rather than an exception.
 */
#include "core/engine/leaf.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/format.h"

namespace fq::engine {
namespace {

constexpr double kF32Max = static_cast<double>(std::numeric_limits<float>::max());

// Rejects NaN, infinities and magnitudes that would overflow to infinity when cast to float.
bool representable_f32(double v) { return std::isfinite(v) && std::fabs(v) <= kF32Max; }

Status check_depth(unsigned depth) {
  // The leaf arrays hold 8 = 2^3 entries, and callers compute 1 << depth as the leaf count, so
  // deeper trees would index past them.
  if (depth > 3) return fail(CoreError::internal("leaf depth above 3"));
  return {};
}

// The first row that fails a check of `leaf_values`, with its error.
CoreError leaf_row_error(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                         std::span<const std::uint8_t> leaf_map, std::size_t n_leaves) {
  // Runs only after the summing pass failed; it rechecks each row in the same order so the error
  // names the first bound that broke.
  for (const std::uint32_t r : rows) {
    if (r >= leaf_map.size()) return CoreError::internal("leaf map");
    if (leaf_map[r] >= n_leaves) return CoreError::internal("leaf id out of range in leaf_values");
    if (r >= gh.g.size()) return CoreError::internal("gh.g");
    if (r >= gh.h.size()) return CoreError::internal("gh.h");
  }
  // Reached only if the summing pass reported a failure that this scan cannot reproduce.
  return CoreError::internal("leaf_values row check found no failing row");
}

// The per-leaf sums over the rows in row order, each leaf's sum its own
// chain of float64 additions. All eight sums are held in vector registers and
// every row adds its g and h to its own leaf's lanes and +0 to the others:
// a sum that starts at +0 is never -0, so adding +0 leaves it unchanged, and
// the lanes carry the same bits as adding to the row's leaf alone. The loop
// then has no load or store through the sums to wait on.
using Lanes = double __attribute__((vector_size(32)));

// Returns false, with the sums unfinished, at a row outside `limit` or a
// leaf outside n_leaves; the caller then finds the failing row.
#if FQ_X86
[[gnu::target("avx2")]] bool leaf_sums_avx2(const float* g, const float* h, std::span<const std::uint32_t> rows,
                                             std::size_t limit, const std::uint8_t* leaf_map, std::size_t n_leaves,
                                             std::array<double, 8>& gs, std::array<double, 8>& hs) {
  using Mask = long long __attribute__((vector_size(32)));
  // Lane j of the low vectors holds leaf j, lane j of the high vectors holds leaf j + 4; comparing
  // these indices with the row's leaf sets all bits in exactly one lane, e.g. l = 5 selects high
  // lane 1.
  const Mask low{0, 1, 2, 3};
  const Mask high{4, 5, 6, 7};
  Lanes g_low{}, g_high{}, h_low{}, h_high{};
  unsigned max_leaf = 0;
  for (const std::uint32_t r : rows) {
    // The row is checked before any read of g, h or leaf_map at that index.
    if (r >= limit) [[unlikely]] return false;
    const unsigned l = leaf_map[r];
    // A leaf of 8 or more matches no lane and is added nowhere; the single check after the loop on
    // the largest leaf seen catches it, keeping the branch out of the row loop.
    max_leaf = std::max(max_leaf, l);
    const double gr = static_cast<double>(g[r]);
    const double hr = static_cast<double>(h[r]);
    const Mask in_low = low == static_cast<long long>(l);
    const Mask in_high = high == static_cast<long long>(l);
    g_low += in_low ? Lanes{gr, gr, gr, gr} : Lanes{};
    g_high += in_high ? Lanes{gr, gr, gr, gr} : Lanes{};
    h_low += in_low ? Lanes{hr, hr, hr, hr} : Lanes{};
    h_high += in_high ? Lanes{hr, hr, hr, hr} : Lanes{};
  }
  if (max_leaf >= n_leaves) return false;
  for (int j = 0; j < 4; ++j) {
    gs[j] = g_low[j];
    gs[j + 4] = g_high[j];
    hs[j] = h_low[j];
    hs[j + 4] = h_high[j];
  }
  return true;
}
#endif

// The plain form: each row adds to its own leaf's sums.
bool leaf_sums_scalar(const float* g, const float* h, std::span<const std::uint32_t> rows, std::size_t limit,
                      const std::uint8_t* leaf_map, std::size_t n_leaves, std::array<double, 8>& gs,
                      std::array<double, 8>& hs) {
  for (const std::uint32_t r : rows) {
    // On failure, gs and hs are left partly summed.
    if (r >= limit || leaf_map[r] >= n_leaves) return false;
    const std::size_t l = leaf_map[r];
    gs[l] += static_cast<double>(g[r]);
    hs[l] += static_cast<double>(h[r]);
  }
  return true;
}

}  // namespace

Result<LeafValues> leaf_values(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                               std::span<const std::uint8_t> leaf_map, const LeafParams& p, unsigned depth) {
  return leaf_values(gh, rows, leaf_map, p, depth, detected_isa());
}

Result<LeafValues> leaf_values(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                               std::span<const std::uint8_t> leaf_map, const LeafParams& p, unsigned depth,
                               Isa isa) {
  FQ_TRY(check_depth(depth));
  // Depth 0 gives one leaf; depth 3 gives eight.
  const std::size_t n_leaves = std::size_t{1} << depth;
  std::array<double, 8> g{}, h{};
  // The summing function is chosen once; both forms share one signature and return the same bits.
  const auto leaf_sums = [isa] {
#if FQ_X86
    if (runnable(isa) >= Isa::Avx2) return leaf_sums_avx2;
#else
    (void)isa;
#endif
    return leaf_sums_scalar;
  }();
  // The smallest of the three lengths, so one compare per row guards all three reads.
  const std::size_t limit = std::min({leaf_map.size(), gh.g.size(), gh.h.size()});
  if (!leaf_sums(gh.g.data(), gh.h.data(), rows, limit, leaf_map.data(), n_leaves, g, h)) {
    return fail(leaf_row_error(gh, rows, leaf_map, n_leaves));
  }
  LeafValues out{};
  for (std::size_t l = 0; l < n_leaves; ++l) {
    // For example, with G = -4, H = 3, lambda = 1, l1 = 0 and eta = 0.1, the step is 4 / 4 = 1 and
    // v = 0.1; leaves at or beyond n_leaves stay 0 from `out{}`.
    const double v = newton_step(g[l], h[l], p) * p.eta;
    if (!representable_f32(v)) {
      return fail(CoreError::invalid_input("Newton leaf value is not finite/representable as f32"));
    }
    out[l] = static_cast<float>(v);
  }
  return out;
}

void clamp_monotone(LeafValues& values, std::span<const Split> splits, unsigned depth,
                    std::span<const std::uint8_t> codes) {
  if (codes.empty()) return;
  // Levels are capped by depth, by 3 and by the number of splits, so `splits[d]` stays in range.
  const unsigned levels = std::min<unsigned>({depth, 3u, static_cast<unsigned>(splits.size())});
  std::array<std::uint8_t, 3> level_code{};
  bool any = false;
  for (unsigned d = 0; d < levels; ++d) {
    const std::uint32_t axis = splits[d].axis;
    // An axis with no code counts as unconstrained.
    level_code[d] = axis < codes.size() ? codes[axis] : kMonotoneNone;
    any = any || level_code[d] == kMonotoneIncreasing || level_code[d] == kMonotoneDecreasing;
  }
  if (!any) return;
  const std::size_t n_leaves = std::size_t{1} << std::min(depth, 3u);
  // Pooling one pair can break another pair at a different level, so sweeps repeat until one finds
  // no violation; after 64 sweeps the values are left as they are.
  for (int sweep = 0; sweep < 64; ++sweep) {
    bool violated = false;
    for (unsigned d = 0; d < levels; ++d) {
      const std::uint8_t code = level_code[d];
      if (code != kMonotoneIncreasing && code != kMonotoneDecreasing) continue;
      const std::size_t bit = std::size_t{1} << d;
      for (std::size_t c = 0; c < n_leaves; ++c) {
        // Each pair is visited once, from the member whose level-d bit is clear.
        if (c & bit) continue;
        // c is the right (high-bin) side, c + bit the left (low-bin) side.
        const float u = values[c + bit];
        const float v = values[c];
        // Under an increasing constraint the high-bin side must be at least the low-bin side; with
        // u = 2 and v = 1 this is a violation, and both become 1.5.
        const bool bad = code == kMonotoneIncreasing ? v < u : v > u;
        if (bad) {
          const float pooled = (u + v) * 0.5f;
          values[c] = pooled;
          values[c + bit] = pooled;
          violated = true;
        }
      }
    }
    if (!violated) break;
  }
}

Result<LeafAggregates> leaf_aggregates(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, unsigned depth) {
  // Depth is capped at 3 here rather than rejected, so the leaf range check below bounds the
  // arrays.
  const std::size_t n_leaves = std::size_t{1} << std::min(depth, 3u);
  LeafAggregates agg;
  for (const std::uint32_t r : rows) {
    if (r >= leaf_map.size()) return fail(CoreError::internal("leaf_aggregates leaf map row"));
    const std::size_t l = leaf_map[r];
    if (l >= n_leaves) return fail(CoreError::internal("leaf id out of range in leaf_aggregates"));
    if (r >= gh.g.size()) return fail(CoreError::internal("leaf_aggregates gh.g row"));
    if (r >= gh.h.size()) return fail(CoreError::internal("leaf_aggregates gh.h row"));
    agg.g[l] += static_cast<double>(gh.g[r]);
    agg.h[l] += static_cast<double>(gh.h[r]);
    agg.n[l] += 1;
  }
  return agg;
}

Status apply_path_smooth(LeafValues& values, const LeafAggregates& agg, unsigned depth, const LeafParams& p,
                         float path_smooth) {
  // A NaN fails the `> 0` test, so NaN and infinity both leave the values unchanged and return
  // success.
  if (!(path_smooth > 0.0f) || !std::isfinite(path_smooth)) return {};
  FQ_TRY(check_depth(depth));
  const double s = static_cast<double>(path_smooth);
  const std::size_t n_leaves = std::size_t{1} << depth;
  // smoothed[i] of the previous level; the root's parent term is 0.
  std::array<double, 8> parent{}, current{};
  for (unsigned d = 0; d < depth; ++d) {
    const std::size_t nodes = std::size_t{1} << d;
    for (std::size_t i = 0; i < nodes; ++i) {
      double g = 0.0, h = 0.0, n = 0.0;
      std::uint64_t count = 0;
      // Node i at level d gathers every leaf whose low d bits equal i, because bit k of a leaf
      // index is level k; at depth 2 and d = 1, node 1 gets leaves 1 and 3.
      for (std::size_t l = i; l < n_leaves; l += nodes) {
        g += agg.g[l];
        h += agg.h[l];
        count += agg.n[l];
      }
      n = static_cast<double>(count);
      const double r = newton_step(g, h, p);
      // Dropping bit d-1 gives the parent, e.g. node 3 at level 2 has parent 3 % 2 = 1.
      const double sp = d == 0 ? 0.0 : parent[i % (nodes / 2)];
      // A count-weighted blend of the node's own step times eta with its parent's smoothed value;
      // an empty node (n = 0) takes the parent's value, and the root's parent term is 0.
      current[i] = (r * p.eta * n + s * sp) / (s + n);
    }
    // After the loop, `parent` holds the smoothed nodes of level depth-1, the leaves' parents.
    parent = current;
  }
  const std::size_t half = n_leaves / 2;
  for (std::size_t l = 0; l < n_leaves; ++l) {
    const double n = static_cast<double>(agg.n[l]);
    // At depth 0, half is 0; the guard avoids the modulo, and the level loop above did not run.
    const double sp = depth == 0 ? 0.0 : parent[l % half];
    // Blends the current values, already scaled by eta and pooled, rather than recomputing the
    // Newton step for each leaf.
    const double v = (n * static_cast<double>(values[l]) + s * sp) / (s + n);
    if (!representable_f32(v)) {
      return fail(CoreError::invalid_input("path_smooth leaf value is not finite/representable as f32"));
    }
    values[l] = static_cast<float>(v);
  }
  return {};
}

Result<LeafValues> compute_leaf_values(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, std::span<const Split> splits,
                                       const GrowParams& params, Isa isa) {
  const LeafParams p = LeafParams::from(params);
  // More than three splits is rejected by `leaf_values` through `check_depth`.
  const auto depth = static_cast<unsigned>(splits.size());
  FQ_ASSIGN_OR_RETURN(LeafValues values, leaf_values(gh, rows, leaf_map, p, depth, isa));
  clamp_monotone(values, splits, depth, params.monotone);
  if (params.floor.path_smooth > 0.0f) {
    FQ_ASSIGN_OR_RETURN(const LeafAggregates agg, leaf_aggregates(gh, rows, leaf_map, depth));
    FQ_TRY(apply_path_smooth(values, agg, depth, p, params.floor.path_smooth));
    // Smoothing can undo the monotone order, so pooling runs again.
    clamp_monotone(values, splits, depth, params.monotone);
  }
  return values;
}

Status refit_tree_leaves(const data::BinnedMatrix& matrix, const loss::GradHess& gh,
                         std::span<const std::uint32_t> rows, ObliviousTree& tree, const GrowParams& params) {
  std::vector<std::uint8_t> leaf_map;
  // Sized to every row of the matrix; entries for rows not listed stay 0 and are never read.
  FQ_TRY(guard_alloc("refit leaf map", [&] { leaf_map.assign(matrix.n_rows, 0); }));
  for (const Split& s : tree.splits) {
    // All axes are validated once, before the per-row loop indexes `matrix.data`.
    if (s.axis >= matrix.data.size()) return fail(CoreError::internal("refit split axis has no column"));
  }
  for (const std::uint32_t r : rows) {
    if (r >= leaf_map.size()) return fail(CoreError::internal("refit row outside leaf map"));
    unsigned leaf = 0;
    for (std::size_t d = 0; d < tree.splits.size(); ++d) {
      const Split& s = tree.splits[d];
      const std::vector<std::uint8_t>& column = matrix.data[s.axis];
      if (r >= column.size()) return fail(CoreError::internal("refit row outside column"));
      // Bit d is set when the row goes to the low side at level d, matching the leaf index
      // convention the pooling and smoothing steps rely on.
      leaf |= static_cast<unsigned>(s.goes_low(column[r])) << d;
    }
    leaf_map[r] = static_cast<std::uint8_t>(leaf);
  }
  FQ_ASSIGN_OR_RETURN(const LeafValues values, compute_leaf_values(gh, rows, leaf_map, tree.splits, params, detected_isa()));
  // The tree's leaves change only after the whole pipeline succeeds.
  tree.leaves = values;
  return {};
}

}  // namespace fq::engine
