// Leaf values of an oblivious tree whose splits are fixed.
//
// Each of the up to eight leaves gets one float32 value: the regularised
// Newton step of its rows' gradient and hessian sums (L1 soft threshold on G,
// L2 `lambda` on H), clamped to `max_delta_step` before the shrinkage `eta`
// is applied, then pooled so that monotone constraints hold, and optionally
// pulled toward coarser ancestor nodes (path smoothing). Leaves at or beyond
// 2^depth are 0. Leaf index bits follow the tree: bit d set means the row is
// on the left (low-bin) side of level d's split.
//
// Pipeline (after growth and in `refit_tree_leaves`): `leaf_values`, then
// `clamp_monotone`; when `path_smooth` > 0, `leaf_aggregates`,
// `apply_path_smooth` and `clamp_monotone` again.
//
// All sums over rows are float64 in row-list order. Leaf values are plain
// IEEE results: an empty leaf computes -0 / (0 + lambda) and may be -0.0.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "core/cpu.h"
#include "core/data/bin.h"
#include "core/engine/grow_params.h"
#include "core/engine/tree.h"
#include "core/error.h"
#include "core/loss/grad_hess.h"

namespace fq::engine {

using LeafValues = std::array<float, 8>;

struct LeafParams {
  double lambda = 1.0;
  double l1 = 0.0;
  double eta = 1.0;
  std::optional<double> max_delta_step;

  static LeafParams from(const GrowParams& p) { return {p.lambda, p.l1, p.eta, p.max_delta_step}; }
};

// G' of the node score and the Newton step: G when l1 <= 0, else
// sign(G) * max(|G| - l1, 0) with sign(+0) = +1.
// Inline: the split search calls it for every candidate.
inline double soft_threshold(double g, double l1) {
  if (l1 <= 0.0) return g;
  const double shrunk = std::fabs(g) - l1;
  return std::copysign(1.0, g) * (shrunk > 0.0 ? shrunk : 0.0);
}

// -G' / (H + lambda), clamped to +-max_delta_step; 0 when H + lambda <= 0.
// Without eta.
inline double newton_step(double g, double h, const LeafParams& p) {
  const double hp = h + p.lambda;
  if (hp <= 0.0) return 0.0;
  double step = -soft_threshold(g, p.l1) / hp;
  if (p.max_delta_step) {
    const double m = *p.max_delta_step;
    if (step < -m) {
      step = -m;
    } else if (step > m) {
      step = m;
    }
  }
  return step;
}

// Newton values of the leaves over `rows`, times eta, as float32. The leaf
// sums run on AVX2 lanes at `isa` Avx2 and above, else one row at a time;
// both give the same bits. Without `isa`, at `detected_isa()`.
Result<LeafValues> leaf_values(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                               std::span<const std::uint8_t> leaf_map, const LeafParams& p, unsigned depth);
Result<LeafValues> leaf_values(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                               std::span<const std::uint8_t> leaf_map, const LeafParams& p, unsigned depth,
                               Isa isa);

// Pool-adjacent averaging over the constrained levels, at most 64 sweeps;
// `codes` holds one code per axis (empty: nothing to do).
void clamp_monotone(LeafValues& values, std::span<const Split> splits, unsigned depth,
                    std::span<const std::uint8_t> codes);

struct LeafAggregates {
  std::array<double, 8> g{};
  std::array<double, 8> h{};
  std::array<std::uint64_t, 8> n{};
};

Result<LeafAggregates> leaf_aggregates(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, unsigned depth);

// Shrinks every leaf toward its ancestors' smoothed Newton values with
// strength `path_smooth` (a no-op unless it is positive and finite).
Status apply_path_smooth(LeafValues& values, const LeafAggregates& agg, unsigned depth, const LeafParams& p,
                         float path_smooth);

// The whole pipeline over `rows` for a tree with `splits`, the leaf sums at
// `isa`.
Result<LeafValues> compute_leaf_values(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, std::span<const Split> splits,
                                       const GrowParams& params, Isa isa);

// Recomputes every listed row's leaf from the tree's splits and rewrites the
// tree's leaves with the pipeline over those rows.
Status refit_tree_leaves(const data::BinnedMatrix& matrix, const loss::GradHess& gh,
                         std::span<const std::uint32_t> rows, ObliviousTree& tree, const GrowParams& params);

}  // namespace fq::engine
