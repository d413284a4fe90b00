// Split search of one level of an oblivious tree.
//
// A candidate is (axis, `bin_le`, `missing_left`): every node of the level is
// split at the same threshold; the left side holds bins 1..bin_le, plus the
// missing bin 0 when `missing_left`. Its gain sums the Newton score of both
// sides over all nodes against the unsplit nodes:
//
//   gain = 0.5 * (sum_j [score(L_j) + score(R_j)] - sum_j score(node_j))
//
// Candidates are visited in one fixed order (admissible axes in order, then
// bin_le ascending, then missing_left false before true) and a candidate
// replaces the best only with a strictly greater ranking score, so ties keep
// the earlier one. Ranking = max(gain, 0) * table-budget multiplier + hashed
// noise; the noise is a pure function of seed, round, level, axis and
// threshold, so the choice does not depend on threads or scheduling.
//
// Sums follow one order: a node's totals over an axis are its cells over bins
// 0, 1, ..., n_bins - 1 from 0.0; the left side is the running prefix over
// bins 1..bin_le, plus bin 0 when missing_left; the right side is total minus
// left.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cpu.h"
#include "core/data/bin.h"
#include "core/engine/grow_params.h"
#include "core/engine/hist.h"
#include "core/engine/leaf.h"
#include "core/error.h"

namespace fq::engine {

// max(0, (-2 G') w - H' w^2) with w the (clamped) Newton step; 0 when
// H + lambda <= 0 and for a NaN score. Without clamping it equals G'^2 / H'.
// Inline: the split search calls it twice per node for every candidate.
inline double node_score(double g, double h, const LeafParams& p) {
  const double hp = h + p.lambda;
  if (hp <= 0.0) return 0.0;
  const double gp = soft_threshold(g, p.l1);
  const double w = newton_step(g, h, p);
  const double score = (-2.0 * gp) * w - hp * (w * w);
  return score > 0.0 ? score : 0.0;
}

// One node's part of the split score at thresholds b = 0..n-1: with
// L = (lg[b] + mg, lh[b] + mh) the left side (mg, mh being the missing bin
// when it goes left, else 0) and R = (tg, th) - L, acc[b] = acc[b] +
// (node_score(L) + node_score(R)). Each b gets exactly the float64
// operations of the scalar formula, so the AVX2 path (four thresholds per
// step, at `isa` Avx2 and above) gives the bits of the scalar one.
struct NodeSums {
  double tg = 0.0, th = 0.0;  // the node's totals
  double mg = 0.0, mh = 0.0;  // added to the left side
};
void add_node_scores(std::span<const double> lg, std::span<const double> lh, const NodeSums& node,
                     const LeafParams& p, std::span<double> acc, Isa isa);

// Ranking noise of one candidate; 0 unless random_strength > 0.
struct SplitNoise {
  std::uint64_t seed = 0;
  std::uint32_t round = 0;
  double random_strength = 0.0;

  double at(unsigned level, std::uint32_t axis, std::uint32_t bin_le, bool missing_left) const;
};

// The table-budget ranking penalty: a candidate whose axis, together with
// the axes already chosen in this tree, would span a table of more than
// `cells` cells (missing bins included) has its ranking score scaled down by
// (cells / table cells)^beta. It only re-ranks acceptable candidates.
struct TableBudgetPenalty {
  std::uint64_t cells = 2000000;  // the budget, above 0
  double beta = 0.0;              // the penalty is on exactly when beta > 0

  static TableBudgetPenalty from(const GrowParams& p) { return {p.table_budget_cells, p.table_budget_beta}; }

  bool on() const { return beta > 0.0; }

  // One multiplier per admissible axis, in their order; 1 for a table
  // within the budget.
  Result<std::vector<double>> multipliers(const data::BinnedMatrix& matrix, std::span<const std::uint32_t> chosen,
                                          std::span<const std::uint32_t> admissible) const;
};

// Whether leaf values (2^levels of them, float64) respect one code per level:
// for a level with code 0 (1) every right-side value (bit clear) must be >=
// (<=) its left-side partner; a NaN comparison rejects.
Result<bool> candidate_monotone_ok(std::span<const double> values, unsigned levels,
                                   std::span<const std::uint8_t> codes);

struct SplitCandidate {
  std::uint32_t axis = 0;
  std::uint32_t bin_le = 0;
  bool missing_left = false;
  double gain = 0.0;
  double rank = 0.0;
};

// The tie rule of the fixed visiting order: only a strictly greater ranking
// score replaces the best (a NaN never does, and never is replaced unless it
// came first).
bool replaces_best(const std::optional<SplitCandidate>& best, double rank);

// Whether a candidate may compete at all: gain strictly above the minimum and
// finite.
bool gain_acceptable(double gain, double min_split_gain);

struct LevelSearch {
  const Hist& hist;
  std::span<const std::uint32_t> axes;          // admissible axes, one per hist position
  std::span<const std::size_t> n_bins;          // each axis's own bin count
  std::span<const double> multipliers;          // per position; empty: penalty off
  std::span<const std::uint8_t> chosen_codes;   // monotone codes of levels 0..level-1
  unsigned level = 0;
  Isa isa = detected_isa();                     // of the threshold scan
};

// The best acceptable candidate of the level (its bin_le fits uint8), or none.
Result<std::optional<SplitCandidate>> find_best_split(const LevelSearch& search, const GrowParams& params);

}  // namespace fq::engine
