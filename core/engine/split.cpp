/*
 * Finds the best split for one level (0 to 2) of an oblivious tree. find_best_split checks the
 * shapes, then searches every axis in parallel with best_on_axis and keeps the highest rank, with
 * ties going to the earlier axis. For each axis, best_on_axis sums each node's histogram and
 * builds prefix sums over thresholds. It then scores all thresholds at once with add_node_scores,
 * which uses AVX2 or the scalar loop. Each candidate must pass the gain threshold, the credibility
 * floors and the monotone check. Its rank is the gain, scaled by the TableBudgetPenalty
 * multiplier, plus deterministic SplitNoise.
 */
#include "core/engine/split.h"

#include <algorithm>
#include <array>
#include <cmath>

#if FQ_X86
#include <immintrin.h>
#endif

#include "core/format.h"
#include "core/parallel.h"
#include "core/rng.h"

namespace fq::engine {
namespace {

// Hash constants XORed into the SplitNoise key: kNoiseLevel scales the level and the axis, and
// kNoiseThreshold scales bin_le.
constexpr std::uint64_t kNoiseLevel = 0x94D049BB133111EBULL;
constexpr std::uint64_t kNoiseThreshold = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t kSaltSplitNoise = 0x7C11AC8EAD5D6256ULL;

// Levels 0..2 have at most four nodes; the search keeps per-node sums inline.
constexpr std::size_t kMaxNodes = 4;

// Running sums for one side of a node, filled from hist.g, hist.h, hist.wsum and hist.count.
struct Side {
  double g = 0.0;
  double h = 0.0;
  double w = 0.0;
  std::uint64_t c = 0;
};

}  // namespace

namespace {

void add_node_scores_scalar(std::span<const double> lg, std::span<const double> lh, const NodeSums& node,
                            const LeafParams& p, std::span<double> acc, std::size_t begin) {
  for (std::size_t b = begin; b < acc.size(); ++b) {
    const double g = lg[b] + node.mg;
    const double h = lh[b] + node.mh;
    // The two node scores are summed before being added to acc[b], the same order the AVX2 path
    // uses.
    acc[b] = acc[b] + (node_score(g, h, p) + node_score(node.tg - g, node.th - h, p));
  }
}

#if FQ_X86
// node_score on four lanes: the branches become masks, and every compare
// is ordered, so a NaN takes the branch the scalar code takes.
__attribute__((target("avx2"))) inline __m256d node_score_avx2(__m256d g, __m256d h, const LeafParams& p) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d sign = _mm256_set1_pd(-0.0);
  // The L2 term lambda is added to the hessian before both the leaf weight and the score use it.
  const __m256d hp = _mm256_add_pd(h, _mm256_set1_pd(p.lambda));
  __m256d gp = g;
  // Soft-thresholds g by l1: |g| - l1 is clamped at 0 and given g's sign. For example, g = -3 with
  // l1 = 1 gives -2.
  if (!(p.l1 <= 0.0)) {
    const __m256d shrunk = _mm256_sub_pd(_mm256_andnot_pd(sign, g), _mm256_set1_pd(p.l1));
    const __m256d kept = _mm256_and_pd(shrunk, _mm256_cmp_pd(shrunk, zero, _CMP_GT_OQ));
    const __m256d unit = _mm256_or_pd(_mm256_and_pd(g, sign), _mm256_set1_pd(1.0));
    gp = _mm256_mul_pd(unit, kept);
  }
  // XOR with -0.0 flips the sign, so w = -gp / hp.
  __m256d w = _mm256_div_pd(_mm256_xor_pd(gp, sign), hp);
  if (p.max_delta_step) {
    const __m256d m = _mm256_set1_pd(*p.max_delta_step);
    const __m256d neg_m = _mm256_set1_pd(-*p.max_delta_step);
    const __m256d below = _mm256_cmp_pd(w, neg_m, _CMP_LT_OQ);
    // A lane below -m is masked out of above, so at most one blend rewrites each lane.
    const __m256d above = _mm256_andnot_pd(below, _mm256_cmp_pd(w, m, _CMP_GT_OQ));
    w = _mm256_blendv_pd(w, neg_m, below);
    w = _mm256_blendv_pd(w, m, above);
  }
  // score = -2 gp w - hp w^2. For an unclamped w this equals gp^2 / hp: gp 2 and hp 4 give w -0.5
  // and a score of 2 - 1 = 1.
  const __m256d score = _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(-2.0), gp), w),
                                      _mm256_mul_pd(hp, _mm256_mul_pd(w, w)));
  const __m256d positive = _mm256_cmp_pd(score, zero, _CMP_GT_OQ);
  // Lanes with a non-positive hessian or a score that is not positive (NaN included) become 0.
  const __m256d live = _mm256_andnot_pd(_mm256_cmp_pd(hp, zero, _CMP_LE_OQ), positive);
  return _mm256_and_pd(score, live);
}

__attribute__((target("avx2"))) void add_node_scores_avx2(std::span<const double> lg, std::span<const double> lh,
                                                          const NodeSums& node, const LeafParams& p,
                                                          std::span<double> acc) {
  const __m256d tg = _mm256_set1_pd(node.tg);
  const __m256d th = _mm256_set1_pd(node.th);
  const __m256d mg = _mm256_set1_pd(node.mg);
  const __m256d mh = _mm256_set1_pd(node.mh);
  std::size_t b = 0;
  // Four thresholds per step with unaligned loads. With 7 thresholds, one step covers 0 to 3 and
  // the scalar call below covers 4 to 6.
  for (; b + 4 <= acc.size(); b += 4) {
    const __m256d g = _mm256_add_pd(_mm256_loadu_pd(lg.data() + b), mg);
    const __m256d h = _mm256_add_pd(_mm256_loadu_pd(lh.data() + b), mh);
    const __m256d both = _mm256_add_pd(node_score_avx2(g, h, p),
                                       node_score_avx2(_mm256_sub_pd(tg, g), _mm256_sub_pd(th, h), p));
    _mm256_storeu_pd(acc.data() + b, _mm256_add_pd(_mm256_loadu_pd(acc.data() + b), both));
  }
  add_node_scores_scalar(lg, lh, node, p, acc, b);
}
#endif

}  // namespace

void add_node_scores(std::span<const double> lg, std::span<const double> lh, const NodeSums& node,
                     const LeafParams& p, std::span<double> acc, Isa isa) {
#if FQ_X86
  // The AVX2 path is used only on x86 and only when runnable(isa) is at least Avx2; everything
  // else takes the scalar loop.
  if (runnable(isa) >= Isa::Avx2) {
    add_node_scores_avx2(lg, lh, node, p, acc);
    return;
  }
#else
  (void)isa;
#endif
  add_node_scores_scalar(lg, lh, node, p, acc, 0);
}

double SplitNoise::at(unsigned level, std::uint32_t axis, std::uint32_t bin_le, bool missing_left) const {
  // The negated compare also returns 0 for a NaN strength.
  if (!(random_strength > 0.0)) return 0.0;
  const std::uint64_t a = axis;
  // The key depends only on the seed, level, round, axis, threshold and missing side. The same
  // candidate therefore gets the same noise whatever order the parallel search visits it in.
  const std::uint64_t z = seed ^ (std::uint64_t{level} * kNoiseLevel) ^ (std::uint64_t{round} * rng::kGolden) ^
                          (a * rng::kGolden) ^ (a * kNoiseLevel) ^ (std::uint64_t{bin_le} * kNoiseThreshold) ^
                          (missing_left ? 1u : 0u) ^ kSaltSplitNoise;
  // The top 53 bits times 2^-53 give u in [0, 1).
  const double u = static_cast<double>(rng::mix(z) >> 11) * 0x1.0p-53;
  // Maps u to [-1, 1) and scales it by random_strength / sqrt(round + 1). For example, strength
  // 0.2 at round 3 gives an amplitude of 0.1.
  return (2.0 * u - 1.0) * random_strength / std::sqrt(static_cast<double>(round) + 1.0);
}

Result<std::vector<double>> TableBudgetPenalty::multipliers(const data::BinnedMatrix& matrix,
                                                            std::span<const std::uint32_t> chosen,
                                                            std::span<const std::uint32_t> admissible) const {
  // base is the cell count of the table already fixed by the chosen axes: the product of their bin
  // counts. Any overflow is an internal error.
  std::uint64_t base = 1;
  for (const std::uint32_t a : chosen) {
    if (a >= matrix.grids.size()) return fail(CoreError::internal("budget-prior axis grid"));
    if (__builtin_mul_overflow(base, std::uint64_t{matrix.grids[a].n_bins}, &base)) {
      return fail(CoreError::internal("budget-prior projected cell count overflowed u64"));
    }
  }
  std::vector<double> out;
  out.reserve(admissible.size());
  for (const std::uint32_t a : admissible) {
    if (a >= matrix.grids.size()) return fail(CoreError::internal("budget-prior axis grid"));
    std::uint64_t table = 0;
    if (__builtin_mul_overflow(base, std::uint64_t{matrix.grids[a].n_bins}, &table)) {
      return fail(CoreError::internal("budget-prior projected cell count overflowed u64"));
    }
    // For example, chosen axes with 10 and 20 bins give base 200. An axis with 50 bins makes a
    // table of 10000; with cells 1000 and beta 1 its multiplier is 0.1. Tables within cells keep
    // 1.
    out.push_back(table > cells ? std::pow(static_cast<double>(cells) / static_cast<double>(table), beta) : 1.0);
  }
  return out;
}

Result<bool> candidate_monotone_ok(std::span<const double> values, unsigned levels,
                                   std::span<const std::uint8_t> codes) {
  // values holds one leaf per address, 2^levels of them. The bound levels < 8 keeps the shift
  // small.
  if (levels >= 8 || values.size() != (std::size_t{1} << levels) || codes.size() != levels) {
    return fail(CoreError::internal("monotone candidate shape mismatch"));
  }
  for (unsigned d = 0; d < levels; ++d) {
    const std::uint8_t code = codes[d];
    // Unconstrained levels are skipped. For each constrained level d, every address with bit d
    // clear is compared with its partner that has bit d set.
    if (code != kMonotoneIncreasing && code != kMonotoneDecreasing) continue;
    const std::size_t bit = std::size_t{1} << d;
    for (std::size_t j = 0; j < values.size(); ++j) {
      if (j & bit) continue;
      const double v = values[j];        // right side, higher bins
      const double u = values[j + bit];  // left side, lower bins
      const bool ok = code == kMonotoneIncreasing ? v >= u : v <= u;
      if (!ok) return false;
    }
  }
  return true;
}

// Strict comparison: on equal rank, the candidate seen first stays.
bool replaces_best(const std::optional<SplitCandidate>& best, double rank) { return !best || rank > best->rank; }

// NaN or infinite gains fail even when they would compare above min_split_gain.
bool gain_acceptable(double gain, double min_split_gain) { return gain > min_split_gain && std::isfinite(gain); }

namespace {

// What every axis of one level's search shares.
struct SearchContext {
  const LevelSearch& s;
  const GrowParams& params;
  std::size_t nodes;
  LeafParams leaf;
  SplitNoise noise;
  bool floors;
  double min_hess;
  double min_weight;
  bool monotone;
};

// The best candidate of the axis at hist position `pos`, thresholds and
// missing sides in the fixed visiting order, a later candidate winning only
// with a strictly greater rank.
Result<std::optional<SplitCandidate>> best_on_axis(const SearchContext& ctx, std::size_t pos) {
  const LevelSearch& s = ctx.s;
  const GrowParams& params = ctx.params;
  const Hist& hist = s.hist;
  const std::size_t nodes = ctx.nodes;
  const LeafParams& leaf = ctx.leaf;
  const CredibilityFloor& floor = params.floor;
  const bool floors = ctx.floors;
  std::array<std::uint8_t, 3> codes{};
  // Codes of the levels already chosen, then this axis's code at the current level, in the layout
  // candidate_monotone_ok reads.
  for (unsigned d = 0; d < s.level; ++d) codes[d] = s.chosen_codes[d];

  std::optional<SplitCandidate> best;
  const std::uint32_t axis = s.axes[pos];
  const std::size_t n_bins = s.n_bins[pos];
  if (n_bins > hist.n_bins) return fail(CoreError::internal("split search axis bins exceed histogram"));
  // Bin 0 holds missing values (it is read as cell c0), so thresholds run over bin_le from 1 to
  // n_bins - 2. Two bins give none; five bins give 1, 2 and 3.
  if (n_bins < 3) return best;
  codes[s.level] = params.monotone_code(axis);
  std::array<Side, kMaxNodes> total{}, missing{};
  double parent_score = 0.0;
  // Totals span every bin, missing included. Each node's missing sums come from bin 0, and
  // parent_score is the sum of the nodes' scores.
  for (std::size_t j = 0; j < nodes; ++j) {
    const std::size_t c0 = hist.cell(j, pos, 0);
    for (std::size_t b = 0; b < n_bins; ++b) {
      total[j].g += hist.g[c0 + b];
      total[j].h += hist.h[c0 + b];
      total[j].w += hist.wsum[c0 + b];
      total[j].c += hist.count[c0 + b];
    }
    missing[j] = {hist.g[c0], hist.h[c0], hist.wsum[c0], hist.count[c0]};
    parent_score += node_score(total[j].g, total[j].h, leaf);
  }
  // Every node's left sums at each threshold, then the score terms of all
  // thresholds node by node (on vectors at levels that have them), added in
  // node order as the one-candidate-at-a-time formula adds them.
  const std::size_t n_thresholds = n_bins - 2;
  // Only the first n_thresholds entries of the used nodes are written and
  // read (pw and pc only with floors), so nothing is cleared first.
  std::array<std::array<double, 256>, kMaxNodes> pg, ph, pw;
  std::array<std::array<std::uint64_t, 256>, kMaxNodes> pc;
  // Threshold t's left prefix covers bins 1 to t + 1 and leaves out missing: t = 0 holds bin 1
  // only.
  for (std::size_t j = 0; j < nodes; ++j) {
    Side run;
    for (std::size_t t = 0; t < n_thresholds; ++t) {
      const std::size_t c = hist.cell(j, pos, t + 1);
      run.g += hist.g[c];
      run.h += hist.h[c];
      pg[j][t] = run.g;
      ph[j][t] = run.h;
      if (floors) {
        run.w += hist.wsum[c];
        run.c += hist.count[c];
        pw[j][t] = run.w;
        pc[j][t] = run.c;
      }
    }
  }
  std::array<std::array<double, 256>, 2> acc_of;  // by missing side: right, left
  for (auto& acc : acc_of) std::fill_n(acc.begin(), n_thresholds, 0.0);
  for (std::size_t j = 0; j < nodes; ++j) {
    const auto g = std::span<const double>(pg[j].data(), n_thresholds);
    const auto h = std::span<const double>(ph[j].data(), n_thresholds);
    // acc_of[0] scores missing on the right (no extra sums), while acc_of[1] adds each node's
    // missing sums to the left side.
    add_node_scores(g, h, NodeSums{total[j].g, total[j].h, 0.0, 0.0}, leaf,
                    std::span<double>(acc_of[0].data(), n_thresholds), s.isa);
    add_node_scores(g, h, NodeSums{total[j].g, total[j].h, missing[j].g, missing[j].h}, leaf,
                    std::span<double>(acc_of[1].data(), n_thresholds), s.isa);
  }
  // Each threshold tries missing right, then missing left. This is the fixed visiting order in
  // which a tie keeps the earlier candidate.
  for (std::size_t bin_le = 1; bin_le + 1 < n_bins; ++bin_le) {
    const std::size_t t = bin_le - 1;
    for (const bool missing_left : {false, true}) {
      const double acc = acc_of[missing_left ? 1 : 0][t];
      // The sides of each node, for the floors and the monotone check.
      std::array<Side, kMaxNodes> left{}, right{};
      // The per-node sides are built lazily, only when floors or monotone checks need them.
      const auto sides = [&] {
        for (std::size_t j = 0; j < nodes; ++j) {
          Side& l = left[j];
          Side& r = right[j];
          l = Side{pg[j][t], ph[j][t], floors ? pw[j][t] : 0.0, floors ? pc[j][t] : 0};
          if (missing_left) {
            l.g = pg[j][t] + missing[j].g;
            l.h = ph[j][t] + missing[j].h;
            if (floors) {
              l.w = pw[j][t] + missing[j].w;
              l.c = pc[j][t] + missing[j].c;
            }
          }
          r.g = total[j].g - l.g;
          r.h = total[j].h - l.h;
          if (floors) {
            r.w = total[j].w - l.w;
            // The count is clamped at 0 rather than left to wrap below zero.
            r.c = total[j].c >= l.c ? total[j].c - l.c : 0;
          }
        }
      };
      // gain is half of the children's summed score minus the parent's summed score.
      const double gain = 0.5 * (acc - parent_score);
      if (!gain_acceptable(gain, params.min_split_gain)) continue;
      if (floors || ctx.monotone) sides();
      if (floors) {
        bool ok = true;
        for (std::size_t j = 0; j < nodes && ok; ++j) {
          const Side& l = left[j];
          const Side& r = right[j];
          // Every node's two sides must meet each floor; one failing side rejects the candidate.
          ok = l.c >= floor.min_data_in_leaf && r.c >= floor.min_data_in_leaf && l.h >= ctx.min_hess &&
               r.h >= ctx.min_hess && l.w >= ctx.min_weight && r.w >= ctx.min_weight;
        }
        if (!ok) continue;
      }
      if (ctx.monotone) {
        // Child j + 2^level is node j's left side, child j its right side.
        std::array<double, 2 * kMaxNodes> values{};
        for (std::size_t j = 0; j < nodes; ++j) {
          // Leaf values are the eta-scaled Newton steps, which is what candidate_monotone_ok
          // compares.
          values[j + nodes] = newton_step(left[j].g, left[j].h, leaf) * leaf.eta;
          values[j] = newton_step(right[j].g, right[j].h, leaf) * leaf.eta;
        }
        FQ_ASSIGN_OR_RETURN(const bool ok, candidate_monotone_ok(std::span<const double>(values.data(), 2 * nodes),
                                                                 s.level + 1,
                                                                 std::span<const std::uint8_t>(codes.data(), s.level + 1)));
        if (!ok) continue;
      }
      const double multiplier = s.multipliers.empty() ? 1.0 : s.multipliers[pos];
      // A negative gain ranks as 0 before the multiplier. Noise is then added, so noise alone can
      // reorder candidates with close gains.
      const double rank = (gain > 0.0 ? gain : 0.0) * multiplier +
                          ctx.noise.at(s.level, axis, static_cast<std::uint32_t>(bin_le), missing_left);
      if (replaces_best(best, rank)) {
        best = SplitCandidate{axis, static_cast<std::uint32_t>(bin_le), missing_left, gain, rank};
      }
    }
  }
  return best;
}

}  // namespace

// Axes are searched in parallel, each for its own best; combining them in
// axis order with the same strict comparison gives the candidate a
// sequential search in the fixed visiting order would keep, and the error of
// the first failing axis.
Result<std::optional<SplitCandidate>> find_best_split(const LevelSearch& s, const GrowParams& params) {
  const Hist& hist = s.hist;
  // Level 2 has 4 nodes, the most kMaxNodes holds; deeper levels are rejected below.
  const std::size_t nodes = std::size_t{1} << s.level;
  if (s.level > 2 || hist.n_leaves != nodes) return fail(CoreError::internal("split search level shape"));
  // Every per-axis input must have one entry per histogram axis, and chosen_codes one entry per
  // level already chosen.
  if (s.axes.size() != hist.n_axes || s.n_bins.size() != hist.n_axes ||
      (!s.multipliers.empty() && s.multipliers.size() != hist.n_axes) || s.chosen_codes.size() != s.level) {
    return fail(CoreError::internal("split search axis shape"));
  }
  const CredibilityFloor& floor = params.floor;
  const SearchContext ctx{s,
                          params,
                          nodes,
                          LeafParams::from(params),
                          SplitNoise{params.seed, params.round, params.random_strength},
                          floor.floors_active(),
                          static_cast<double>(floor.min_sum_hessian_in_leaf),
                          static_cast<double>(floor.min_weight_sum_in_leaf),
                          !params.monotone.empty()};
  FQ_ASSIGN_OR_RETURN(const std::vector<std::optional<SplitCandidate>> per_axis,
                      par::map<std::optional<SplitCandidate>>(
                          hist.n_axes, [&](std::size_t pos) { return best_on_axis(ctx, pos); }));
  std::optional<SplitCandidate> best;
  // Axis order plus the strict comparison reproduces the sequential search's choice regardless of
  // which thread finished first.
  for (const std::optional<SplitCandidate>& c : per_axis) {
    if (c && replaces_best(best, c->rank)) best = c;
  }
  // The chosen threshold must fit in the one-byte fields of BoundTree.
  if (best && best->bin_le > 255) return fail(CoreError::internal("bin_le exceeded u8"));
  return best;
}

}  // namespace fq::engine
