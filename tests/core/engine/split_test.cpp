/*
 * Tests the split search and its helpers. These cover the Newton node score, the vectorised
 * threshold scan on every instruction-set path, the split noise hash, the table-budget
 * multipliers, the monotone check of candidate leaves, and the replace and accept rules. The
 * reference functions compute the same quantities directly from the rules. find_best_split is
 * checked on hand-made levels, through the Level helper that builds a histogram and then searches
 * it, and against a brute-force search on random histograms.
 */
#include "core/engine/split.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/isa_sweep.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using testing::add_axis;
using testing::all_rows;

// Double NaN, used for sums and for values in the monotone and ordering cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Independent references, written from the rules rather than from the code.

double ref_noise(std::uint64_t seed, std::uint32_t round, unsigned level, std::uint32_t axis, std::uint32_t bin_le,
                 bool missing_left, double strength) {
  // Zero, negative or NaN strength gives exactly 0 noise, with no hashing.
  if (!(strength > 0)) return 0.0;
  // Each input is multiplied by a fixed 64-bit constant and XORed into one state. The axis enters
  // twice, under two multipliers, and missing_left flips the low bit.
  const std::uint64_t phi = 0x9e3779b97f4a7c15ULL, c1 = 0xbf58476d1ce4e5b9ULL, c2 = 0x94d049bb133111ebULL,
                      k = 0x7c11ac8ead5d6256ULL;
  std::uint64_t z = seed ^ (std::uint64_t{level} * c2) ^ (std::uint64_t{round} * phi) ^ (std::uint64_t{axis} * phi) ^
                    (std::uint64_t{axis} * c2) ^ (std::uint64_t{bin_le} * c1) ^ (missing_left ? 1u : 0u) ^ k;
  // Three xor-shift and multiply rounds mix the state before it becomes a fraction.
  z ^= z >> 30;
  z *= c1;
  z ^= z >> 27;
  z *= c2;
  z ^= z >> 31;
  // The top 53 bits over 2^53 give u in [0, 1), so 2u - 1 is in [-1, 1). With strength 0.7 at
  // round 3, the noise stays below 0.7 / 2 = 0.35 in size.
  const double u = std::ldexp(static_cast<double>(z >> 11), -53);
  return (2 * u - 1) * strength / std::sqrt(round + 1.0);
}

// The Newton leaf step is -G' / (H + lambda), where G' is G shrunk toward 0 by l1, clamped to plus
// or minus max_delta_step when set. For example, G 10, H 4, lambda 1, l1 2 gives G' 8 and w -1.6.
double ref_step(double g, double h, const GrowParams& p) {
  const double hp = h + p.lambda;
  if (hp <= 0) return 0.0;
  double gp = g;
  if (p.l1 > 0) gp = (g < 0 ? -1.0 : 1.0) * std::max(std::fabs(g) - p.l1, 0.0);
  double w = -gp / hp;
  if (p.max_delta_step) w = std::min(std::max(w, -*p.max_delta_step), *p.max_delta_step);
  return w;
}

// The score is -2 G' w - H' w^2, which equals G'^2 / H' when the step is uncapped. The s > 0 test
// maps negative and NaN scores to 0. For example, G 10, H 4, lambda 1, cap 1 gives w -1 and a
// score of 20 - 5 = 15.
double ref_score(double g, double h, const GrowParams& p) {
  const double hp = h + p.lambda;
  if (hp <= 0) return 0.0;
  double gp = g;
  if (p.l1 > 0) gp = (g < 0 ? -1.0 : 1.0) * std::max(std::fabs(g) - p.l1, 0.0);
  const double w = ref_step(g, h, p);
  const double s = (-2 * gp) * w - hp * (w * w);
  return s > 0 ? s : 0.0;
}

// Gradient, hessian, weight and row-count sums of a run of bins.
struct Sums {
  double g = 0, h = 0, w = 0;
  std::uint64_t c = 0;
};

// Sums of bins [from, to] of (node, position), in bin order from 0.
Sums cells(const Hist& hist, std::size_t node, std::size_t pos, std::size_t from, std::size_t to) {
  Sums s;
  for (std::size_t b = from; b <= to; ++b) {
    // The layout is node-major, then axis position, then bin.
    const std::size_t k = ((node * hist.n_axes) + pos) * hist.n_bins + b;
    s.g += hist.g[k];
    s.h += hist.h[k];
    s.w += hist.wsum[k];
    s.c += hist.count[k];
  }
  return s;
}

// Brute force over every candidate, keeping a strictly better ranking score.
std::optional<SplitCandidate> ref_search(const Hist& hist, const std::vector<std::uint32_t>& axes,
                                         const std::vector<std::size_t>& n_bins, const std::vector<double>& multipliers,
                                         const std::vector<std::uint8_t>& chosen_codes, unsigned level,
                                         const GrowParams& p) {
  // Level L has 2^L nodes. A candidate applies one axis and one threshold to all of them, and its
  // score sums over every node.
  const std::size_t nodes = std::size_t{1} << level;
  std::optional<SplitCandidate> best;
  for (std::size_t pos = 0; pos < axes.size(); ++pos) {
    const std::size_t nb = n_bins[pos];
    // Bin 0 holds missing rows, and thresholds run over 1..nb-2 so both sides keep a value bin. An
    // axis of 2 bins therefore has no threshold.
    if (nb < 3) continue;
    double parent = 0;
    for (std::size_t j = 0; j < nodes; ++j) {
      const Sums t = cells(hist, j, pos, 0, nb - 1);
      parent += ref_score(t.g, t.h, p);
    }
    for (std::size_t bin_le = 1; bin_le <= nb - 2; ++bin_le) {
      for (const bool ml : {false, true}) {
        std::vector<Sums> left(nodes), right(nodes);
        double acc = 0;
        bool floors_ok = true;
        for (std::size_t j = 0; j < nodes; ++j) {
          const Sums t = cells(hist, j, pos, 0, nb - 1);
          // The low side is value bins 1..bin_le. With ml, the missing bin 0 joins it, and
          // otherwise it goes to the high side.
          Sums l = cells(hist, j, pos, 1, bin_le);
          if (ml) {
            const Sums m = cells(hist, j, pos, 0, 0);
            l = {l.g + m.g, l.h + m.h, l.w + m.w, l.c + m.c};
          }
          // The high side is the node total minus the low side; the count is kept from wrapping
          // below 0.
          const Sums r{t.g - l.g, t.h - l.h, t.w - l.w, t.c >= l.c ? t.c - l.c : 0};
          left[j] = l;
          right[j] = r;
          acc += ref_score(l.g, l.h, p) + ref_score(r.g, r.h, p);
          const CredibilityFloor& f = p.floor;
          // Floors must hold for both children of every node, so one empty node fails any positive
          // floor.
          floors_ok = floors_ok && l.c >= f.min_data_in_leaf && r.c >= f.min_data_in_leaf &&
                      l.h >= f.min_sum_hessian_in_leaf && r.h >= f.min_sum_hessian_in_leaf &&
                      l.w >= f.min_weight_sum_in_leaf && r.w >= f.min_weight_sum_in_leaf;
        }
        const double gain = 0.5 * (acc - parent);
        // The gain must be strictly above the minimum and finite; NaN and infinite gains never
        // compete.
        if (!(gain > p.min_split_gain) || !std::isfinite(gain)) continue;
        if (p.floor.floors_active() && !floors_ok) continue;
        // Child values are steps times eta. The high child of node j goes to slot j and the low
        // child to slot j + 2^level, so a clear bit marks the high side. At each depth d, code 0
        // needs high >= low and code 1 needs high <= low. Other codes and NaN comparisons behave
        // as written, with NaN failing both.
        if (!p.monotone.empty()) {
          std::vector<std::uint8_t> codes = chosen_codes;
          codes.push_back(p.monotone_code(axes[pos]));
          std::vector<double> v(2 * nodes);
          for (std::size_t j = 0; j < nodes; ++j) {
            v[j + nodes] = ref_step(left[j].g, left[j].h, p) * p.eta;
            v[j] = ref_step(right[j].g, right[j].h, p) * p.eta;
          }
          bool ok = true;
          for (unsigned d = 0; d <= level; ++d) {
            for (std::size_t i = 0; i < v.size(); ++i) {
              if (i & (std::size_t{1} << d)) continue;
              const double hi = v[i], lo = v[i + (std::size_t{1} << d)];
              if (codes[d] == 0) ok = ok && hi >= lo;
              if (codes[d] == 1) ok = ok && hi <= lo;
            }
          }
          if (!ok) continue;
        }
        // The rank is gain times the axis multiplier (1 when none are given) plus noise.
        const double rank = std::max(gain, 0.0) * (multipliers.empty() ? 1.0 : multipliers[pos]) +
                            ref_noise(p.seed, p.round, level, axes[pos], static_cast<std::uint32_t>(bin_le), ml,
                                      p.random_strength);
        // Only a strictly higher rank replaces. Ties keep the first visit: earlier axis position,
        // then smaller bin_le, then missing_left false before true.
        if (!best || rank > best->rank) {
          best = SplitCandidate{axes[pos], static_cast<std::uint32_t>(bin_le), ml, gain, rank};
        }
      }
    }
  }
  return best;
}

// ---------------------------------------------------------------------------

TEST(NodeScore, NewtonScoreWithL1AndTheStepCap) {
  struct Case {
    const char* what;
    double g, h;
    LeafParams p;
    double expected;
  };
  // LeafParams reads {lambda, l1, eta, max_delta_step}. Example: G 10, H 4, lambda 1 gives 100 / 5
  // = 20, and l1 2 gives 8^2 / 5 = 12.8.
  const std::vector<Case> cases{
      {"G^2 / H'", 10, 4, {1, 0, 1, std::nullopt}, 20},
      {"sign of G does not matter", -10, 4, {1, 0, 1, std::nullopt}, 20},
      {"l1 2: 8^2 / 5", 10, 4, {1, 2, 1, std::nullopt}, 12.8},
      {"l1 above |G|", 10, 4, {1, 12, 1, std::nullopt}, 0},
      // w = -1: (-2 * 10) * -1 - 5 * 1 = 15, less than the unclamped 20.
      {"capped step", 10, 4, {1, 0, 1, 1.0}, 15},
      {"H + lambda = 0", 10, 0, {0, 0, 1, std::nullopt}, 0},
      {"H + lambda < 0", 10, 1, {-2, 0, 1, std::nullopt}, 0},
      {"eta does not enter", 10, 4, {1, 0, 0.01, std::nullopt}, 20},
      {"NaN gradient sum", kNaN, 4, {1, 0, 1, std::nullopt}, 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(node_score(c.g, c.h, c.p), c.expected) << c.what;
}

// Parameterised over instruction-set paths; GetParam() picks the path handed to add_node_scores.
class ThresholdScanPaths : public ::fq::testing::IsaSweep {};

// Every path of the threshold scan must give each threshold the bits of the
// scalar formula, under each leaf setting and on sums that hit each branch:
// H + lambda at or below 0, NaN and infinite sums, steps beyond the cap, G
// within l1 of 0, zeros of both signs. Counts of thresholds that leave a tail
// after the vectors, or have no full vector at all.
TEST_P(ThresholdScanPaths, EveryThresholdGetsTheBitsOfTheScalarFormula) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> special{0.0, -0.0, kNaN, inf, -inf, -1.0, 1e-300, -3.0, 2.5, 1e300};
  std::mt19937_64 gen(5);
  std::normal_distribution<double> draw(0.0, 20.0);
  const std::vector<LeafParams> settings{
      {1.0, 0.0, 1.0, std::nullopt}, {0.0, 0.0, 1.0, std::nullopt}, {-2.0, 0.0, 1.0, std::nullopt},
      {1.0, 3.0, 1.0, std::nullopt}, {1.0, 0.0, 1.0, 0.7},          {0.5, 2.0, 1.0, 0.05}};
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  for (const std::size_t n : {1, 3, 4, 7, 64, 253}) {
    std::vector<double> lg(n), lh(n);
    for (std::size_t b = 0; b < n; ++b) {
      // Every fifth gradient and every seventh hessian take a special value. Other hessians are
      // shifted down by 4, so H + lambda often lands at or below 0.
      lg[b] = b % 5 == 0 ? special[b % special.size()] : draw(gen);
      lh[b] = b % 7 == 0 ? special[(b / 7) % special.size()] : std::fabs(draw(gen)) - 4.0;
    }
    for (const LeafParams& p : settings) {
      for (const NodeSums& node : {NodeSums{5.0, 30.0, 0.0, 0.0}, NodeSums{-7.5, 12.0, 1.25, 3.0},
                                   NodeSums{0.0, 0.0, -0.0, 0.0}, NodeSums{kNaN, 2.0, 0.5, 0.5}}) {
        // Preset to 0.125, so the scan must add into the output rather than overwrite it. The
        // expected value adds in the same order so the bits can match.
        std::vector<double> got(n, 0.125);
        add_node_scores(lg, lh, node, p, got, GetParam());
        for (std::size_t b = 0; b < n; ++b) {
          // At threshold b, the low side is the prefix sum plus the node's missing sums, and the
          // high side is the node total minus it.
          const double g = lg[b] + node.mg;
          const double h = lh[b] + node.mh;
          const double want = 0.125 + (node_score(g, h, p) + node_score(node.tg - g, node.th - h, p));
          ASSERT_EQ(bits(got[b]), bits(want)) << "n " << n << " b " << b << " lambda " << p.lambda << " l1 " << p.l1;
        }
      }
    }
  }
}

// Instantiates the sweep once per instruction-set path available.
FQ_INSTANTIATE_ISA_SWEEP(ThresholdScanPaths);

TEST(SplitNoise, EqualsTheHashOfItsInputs) {
  for (const std::uint64_t seed : {0ULL, 1ULL, 0xdeadbeefcafef00dULL}) {
    for (const std::uint32_t round : {0u, 1u, 999u}) {
      const SplitNoise noise{seed, round, 0.7};
      for (unsigned level = 0; level < 3; ++level) {
        for (const std::uint32_t axis : {0u, 3u, 4000000000u}) {
          for (const std::uint32_t bin_le : {1u, 2u, 253u}) {
            for (const bool ml : {false, true}) {
              const double got = noise.at(level, axis, bin_le, ml);
              EXPECT_EQ(std::bit_cast<std::uint64_t>(got),
                        std::bit_cast<std::uint64_t>(ref_noise(seed, round, level, axis, bin_le, ml, 0.7)))
                  << seed << " " << round << " " << level << " " << axis << " " << bin_le << " " << ml;
              // Since 2u - 1 lies in [-1, 1), the size of the noise stays strictly below strength
              // / sqrt(round + 1).
              EXPECT_LT(std::fabs(got), 0.7 / std::sqrt(round + 1.0));
            }
          }
        }
      }
    }
  }
  // Zero and negative strengths turn noise off exactly, whatever the other inputs.
  EXPECT_EQ((SplitNoise{5, 2, 0.0}.at(1, 2, 3, true)), 0.0);
  EXPECT_EQ((SplitNoise{5, 2, -1.0}.at(1, 2, 3, true)), 0.0);
}

TEST(TableBudget, MultiplierPenalisesOnlyTablesAboveTheBudget) {
  data::BinnedMatrix m;
  add_axis(m, {0}, 10, 0);
  add_axis(m, {0}, 20, 1);
  add_axis(m, {0}, 255, 2);
  add_axis(m, {0}, 100, 3);
  const std::vector<std::uint32_t> chosen{0}, admissible{1, 2, 3};
  // Cells with axis 0 chosen: 200, 2550, 1000; budget 1000 (not above: 1).
  const TableBudgetPenalty penalty{1000, 2.0};
  const auto mult = penalty.multipliers(m, chosen, admissible);
  ASSERT_TRUE(mult.has_value());
  // The projected cells are the product of the chosen and candidate bin counts. 2550 > 1000 gives
  // (1000 / 2550)^2. 200 and 1000, not above the budget, give 1.
  EXPECT_EQ(*mult, (std::vector<double>{1.0, std::pow(1000.0 / 2550.0, 2.0), 1.0}));
  // Level 0: the axis alone.
  const TableBudgetPenalty level0{50, 0.5};
  // At level 0 the cells are the axis's own bins: 20 gives 1, 255 gives (50 / 255)^0.5 and 100
  // gives 0.5^0.5.
  EXPECT_EQ(*level0.multipliers(m, {}, admissible),
            (std::vector<double>{1.0, std::pow(50.0 / 255.0, 0.5), std::pow(50.0 / 100.0, 0.5)}));
}

// on() holds only for a strictly positive beta. Default params, -0.0 and NaN all leave the penalty
// off.
TEST(TableBudget, OnExactlyForAPositiveBetaTakenFromTheGrowParams) {
  GrowParams p;
  EXPECT_FALSE(TableBudgetPenalty::from(p).on());
  p.table_budget_cells = 77;
  p.table_budget_beta = 0.25;
  const TableBudgetPenalty penalty = TableBudgetPenalty::from(p);
  EXPECT_EQ(penalty.cells, 77u);
  EXPECT_EQ(penalty.beta, 0.25);
  EXPECT_TRUE(penalty.on());
  EXPECT_FALSE((TableBudgetPenalty{77, -0.0}.on()));
  EXPECT_FALSE((TableBudgetPenalty{77, std::nan("")}.on()));
}

TEST(TableBudget, DefectsAreInternal) {
  // Nine axes of 255 bins: 255^8 still fits in uint64, 255^9 does not.
  data::BinnedMatrix m;
  // Nine axes of 255 bins each, with ids 0..8. Axis 12 has no grid in this matrix.
  for (data::FeatureId f = 0; f < 9; ++f) add_axis(m, {0}, 255, f);
  const std::vector<std::uint32_t> eight{0, 1, 2, 3, 4, 5, 6, 7}, nine{0, 1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    std::vector<std::uint32_t> chosen, admissible;
    std::string message;
  };
  const std::vector<Case> cases{
      {"chosen axis without grid", {12}, {1}, "budget-prior axis grid"},
      {"admissible axis without grid", {0}, {1, 12}, "budget-prior axis grid"},
      {"chosen axes overflow", nine, {1}, "budget-prior projected cell count overflowed u64"},
      {"the axis tips it over", eight, {8}, "budget-prior projected cell count overflowed u64"},
  };
  const TableBudgetPenalty penalty{1000, 2.0};
  for (const Case& c : cases) {
    const auto r = penalty.multipliers(m, c.chosen, c.admissible);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // 255^8 cells against a budget of 1000: a tiny but finite multiplier.
  const auto last = penalty.multipliers(m, std::span(eight).first(7), std::vector<std::uint32_t>{8});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (std::vector<double>{std::pow(1000.0 / 17878103347812890625.0, 2.0)}));
}

TEST(CandidateMonotone, HighSideComparedWithItsLowPartnerPerLevel) {
  struct Case {
    const char* what;
    std::vector<double> values;
    std::vector<std::uint8_t> codes;
    bool ok;
  };
  const std::vector<Case> cases{
      {"increasing holds", {2, 1}, {0}, true},
      {"increasing broken", {1, 2}, {0}, false},
      {"increasing, equal", {1, 1}, {0}, true},
      {"decreasing holds", {1, 2}, {1}, true},
      {"decreasing broken", {2, 1}, {1}, false},
      {"unconstrained", {1, 2}, {3}, true},
      {"NaN rejects", {kNaN, 1}, {0}, false},
      {"NaN rejects a decreasing level too", {1, kNaN}, {1}, false},
      // Level 1 compares 0 with 2 and 1 with 3; level 0 is free.
      {"level 1 only, holds", {0, -1, 5, 1}, {3, 1}, true},
      {"level 1 only, broken at (1, 3)", {0, 1, 1, 0}, {3, 1}, false},
      {"both levels", {2, 1, 4, 3}, {0, 1}, true},
      {"both levels, level 0 broken in the second pair", {2, 1, 4, 4.5}, {0, 1}, false},
  };
  for (const Case& c : cases) {
    // The level count is the code count. The values must number 2^levels with one code per level;
    // either mismatch is an error.
    const auto r = candidate_monotone_ok(c.values, static_cast<unsigned>(c.codes.size()), c.codes);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(*r, c.ok) << c.what;
  }
  const std::vector<double> three{1, 2, 3};
  const std::vector<std::uint8_t> one{0}, two{0, 0};
  EXPECT_EQ(candidate_monotone_ok(three, 1, one).error().message(), "monotone candidate shape mismatch");
  EXPECT_EQ(candidate_monotone_ok(std::vector<double>{1, 2}, 1, two).error().message(),
            "monotone candidate shape mismatch");
}

TEST(SplitOrder, StrictlyGreaterReplacesAndOnlyFiniteGainAboveTheMinimumCompetes) {
  const std::optional<SplitCandidate> none;
  const std::optional<SplitCandidate> best = SplitCandidate{0, 1, false, 2.0, 2.0};
  // With no best yet, any rank replaces, even NaN. Afterwards only a strictly greater rank does,
  // so NaN never replaces.
  EXPECT_TRUE(replaces_best(none, -5.0));
  EXPECT_TRUE(replaces_best(none, kNaN));
  EXPECT_TRUE(replaces_best(best, 2.0000000000000004));
  EXPECT_FALSE(replaces_best(best, 2.0));
  EXPECT_FALSE(replaces_best(best, 1.0));
  EXPECT_FALSE(replaces_best(best, kNaN));

  // Acceptable means finite and strictly above the minimum, so equal and infinite gains are
  // refused.
  EXPECT_TRUE(gain_acceptable(1.0, 0.5));
  EXPECT_FALSE(gain_acceptable(0.5, 0.5));
  EXPECT_FALSE(gain_acceptable(0.0, 0.0));
  EXPECT_TRUE(gain_acceptable(1e-300, 0.0));
  EXPECT_FALSE(gain_acceptable(std::numeric_limits<double>::infinity(), 0.0));
  EXPECT_FALSE(gain_acceptable(kNaN, -1.0));
}

// A level histogram over hand-made rows, searched with the given settings.
struct Level {
  data::BinnedMatrix m;
  loss::GradHess gh;
  std::vector<std::uint8_t> leaf_map;  // empty: every row in node 0
  std::vector<float> weights;          // empty: unit weights

  Result<std::optional<SplitCandidate>> search(const std::vector<std::uint32_t>& axes, const GrowParams& p,
                                               unsigned level = 0, std::vector<std::uint8_t> chosen_codes = {},
                                               std::vector<double> multipliers = {}) const {
    // An empty map puts every row in node 0, and the histogram is built for 2^level nodes.
    const std::vector<std::uint8_t> map = leaf_map.empty() ? std::vector<std::uint8_t>(m.n_rows, 0) : leaf_map;
    const std::vector<std::uint32_t> rows = all_rows(m.n_rows);
    FQ_ASSIGN_OR_RETURN(
        const Hist hist,
        build_histogram(HistInput{m, gh, rows, map, std::size_t{1} << level, weights, weights.empty()}, axes));
    std::vector<std::size_t> n_bins;
    // Bin counts come from each searched axis's grid, in the order of the admissible list.
    for (const std::uint32_t a : axes) n_bins.push_back(m.grids[a].n_bins);
    return find_best_split(LevelSearch{hist, axes, n_bins, multipliers, chosen_codes, level}, p);
  }
};

// Lambda 0 makes each child score exactly G^2 / H, which keeps the hand-worked gains simple.
GrowParams no_lambda() {
  GrowParams p;
  p.lambda = 0.0;
  return p;
}

TEST(FindBestSplit, ThresholdsStopBeforeTheLastValueBinAndTwoBinAxesNeverSplit) {
  // Missing rows carry g = 5. Isolating them would take bin_le 2 (the last
  // value bin), which is no threshold; bin_le 1 with the missing rows on the
  // low side is the best there is. Axis 0 separates the missing rows exactly
  // but has only 2 bins.
  Level lv;
  // Code 0 is the missing bin, so rows 0 and 1 are the missing rows on axis 1.
  add_axis(lv.m, {0, 0, 1, 1, 1, 1, 1}, 2, 0);
  add_axis(lv.m, {0, 0, 1, 1, 2, 2, 2}, 3, 1);
  lv.gh = {{5, 5, -1, -1, -1, -1, -1}, std::vector<float>(7, 1.0f)};
  const GrowParams p;  // lambda 1
  EXPECT_FALSE(lv.search({0}, p)->has_value());
  const std::optional<SplitCandidate> best = *lv.search({0, 1}, p);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->axis, 1u);
  EXPECT_EQ(best->bin_le, 1u);
  EXPECT_TRUE(best->missing_left);
  // Low side G 8, H 4 -> 64 / 5; high side G -3, H 3 -> 9 / 4; parent G 5, H 7 -> 25 / 8.
  EXPECT_DOUBLE_EQ(best->gain, 0.5 * (64.0 / 5 + 9.0 / 4 - 25.0 / 8));
}

TEST(FindBestSplit, TiesKeepMissingHighThenSmallerThresholdThenEarlierAxis) {
  // No missing rows: both sides of the missing bin score alike. Bin 2 is
  // empty, so bin_le 1 and 2 cut the same rows. Axis 1 repeats axis 0.
  Level lv;
  add_axis(lv.m, {1, 1, 3, 3}, 5, 0);
  add_axis(lv.m, {1, 1, 3, 3}, 5, 1);
  // At bin_le 1, the low side has G -2 and H 2 and the high side G 2 and H 2: 4 / 2 + 4 / 2 over a
  // parent of 0.
  lv.gh = {{-1, -1, 1, 1}, {1, 1, 1, 1}};
  // Axes are searched in parallel: the winner must not depend on which
  // finishes first.
  for (int threads : {1, 2, 7}) {
    // Holds the pool at the given thread count for this iteration only.
    const auto guard = fq::testing::exactly_threads(threads);
    const std::optional<SplitCandidate> best = *lv.search({0, 1}, no_lambda());
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->axis, 0u) << threads << " threads";
    EXPECT_EQ(best->bin_le, 1u);
    EXPECT_FALSE(best->missing_left);
    EXPECT_EQ(best->gain, 2.0);  // 0.5 * (4 / 2 + 4 / 2 - 0)
    EXPECT_EQ(best->rank, 2.0);
    // Visiting order is the order of the admissible list.
    EXPECT_EQ((*lv.search({1, 0}, no_lambda()))->axis, 1u) << threads << " threads";
  }
}

TEST(FindBestSplit, MinSplitGainIsStrict) {
  Level lv;
  add_axis(lv.m, {1, 1, 2, 2}, 3, 0);
  lv.gh = {{-1, -1, 1, 1}, {1, 1, 1, 1}};
  GrowParams p = no_lambda();
  p.min_split_gain = 2.0;  // the best gain exactly
  EXPECT_FALSE(lv.search({0}, p)->has_value());
  p.min_split_gain = std::nextafter(2.0, 0.0);
  EXPECT_TRUE(lv.search({0}, p)->has_value());
  // A split that gains nothing is not a split.
  lv.gh.g = {1, 1, 1, 1};
  EXPECT_FALSE(lv.search({0}, no_lambda())->has_value());
}

TEST(FindBestSplit, MinDataInLeafAppliesToEveryChildOfEveryNode) {
  // Level 1: rows 0..9 in node 0, rows 10..19 in node 1. Axis 0 splits node
  // 0 perfectly but leaves node 1 a one-row high side at bin_le 1 (and node
  // 0 an empty one at bin_le 2). Axis 1 is weaker; its children hold 5 rows.
  Level lv;
  std::vector<std::uint8_t> a0(20), a1(20);
  std::vector<float> g(20, 0.0f);
  for (std::size_t r = 0; r < 20; ++r) {
    lv.leaf_map.push_back(r < 10 ? 0 : 1);
    a0[r] = r < 5 ? 1 : (r < 10 ? 2 : (r == 10 ? 3 : 1));
    // Axis 1 puts rows 0, 1, 2, 5, 6 and rows 10..14 in bin 1, so every child holds 5 rows.
    a1[r] = (r < 3 || r == 5 || r == 6 || (r >= 10 && r < 15)) ? 1 : 2;
    if (r < 5) g[r] = -3;
    if (r >= 5 && r < 10) g[r] = 3;
  }
  g[10] = 1;
  add_axis(lv.m, a0, 4, 0);
  add_axis(lv.m, a1, 3, 1);
  lv.gh = {g, std::vector<float>(20, 1.0f)};
  GrowParams p;
  const std::vector<std::uint8_t> level0_code{kMonotoneNone};
  // Without floors, axis 0's perfect split of node 0 wins; a minimum of 5 rows bars its one-row
  // and empty children.
  EXPECT_EQ((*lv.search({0, 1}, p, 1, level0_code))->axis, 0u);
  p.floor.min_data_in_leaf = 5;
  const std::optional<SplitCandidate> floored = *lv.search({0, 1}, p, 1, level0_code);
  ASSERT_TRUE(floored.has_value());
  EXPECT_EQ(floored->axis, 1u);
  EXPECT_EQ(floored->bin_le, 1u);
  p.floor.min_data_in_leaf = 6;
  EXPECT_FALSE(lv.search({0, 1}, p, 1, level0_code)->has_value());

  // A node without rows fails every floor, however good the other node.
  Level empty = lv;
  // All rows go to node 0, so node 1's children are empty.
  std::fill(empty.leaf_map.begin(), empty.leaf_map.end(), 0);
  p.floor.min_data_in_leaf = 1;
  EXPECT_FALSE(empty.search({0, 1}, p, 1, level0_code)->has_value());
  p.floor.min_data_in_leaf = 0;
  // A floor of 0 turns floors off, so the empty node no longer blocks a split.
  EXPECT_TRUE(empty.search({0, 1}, p, 1, level0_code)->has_value());
}

TEST(FindBestSplit, MonotoneCodesRejectCandidatesWhoseChildrenGoTheWrongWay) {
  // Axis 1 (gain 12) falls from its low bin (value 2) to its high bin (-2).
  // Axis 0 (gain 1.5) rises: low bin value -1 (row 2), high bin 0.5.
  Level lv;
  add_axis(lv.m, {2, 2, 1, 2}, 3, 0);
  add_axis(lv.m, {1, 1, 2, 2}, 3, 1);
  lv.gh = {{-4, -2, 2, 4}, {1, 1, 1, 1}};
  struct Case {
    std::vector<std::uint8_t> codes;
    std::uint32_t axis;
  };
  // Codes are indexed by axis id. Axis 1 falls, so an increasing code on it hands the win to axis
  // 0. A decreasing code on axis 0 with none on axis 1 leaves axis 1 the winner.
  const std::vector<Case> cases{
      {{}, 1},
      {{kMonotoneNone, kMonotoneIncreasing}, 0},
      {{kMonotoneNone, kMonotoneDecreasing}, 1},
      {{kMonotoneIncreasing, kMonotoneIncreasing}, 0},
      {{kMonotoneDecreasing, kMonotoneNone}, 1},
  };
  for (const Case& c : cases) {
    GrowParams p;
    p.monotone = c.codes;
    const std::optional<SplitCandidate> best = *lv.search({0, 1}, p);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->axis, c.axis) << ::testing::PrintToString(c.codes);
  }
  GrowParams both;
  both.monotone = {kMonotoneDecreasing, kMonotoneIncreasing};
  EXPECT_FALSE(lv.search({0, 1}, both)->has_value());
}

TEST(FindBestSplit, BudgetMultiplierReranksButNeverAdmits) {
  // Axis 0 gains 16 / 3, axis 1 gains 4 / 3 (each sees the other's rows as missing).
  Level lv;
  // Rows 4..7 are missing on axis 0 and rows 0..3 on axis 1. Axis 0 at bin_le 1: low G -4, H 2
  // scores 8, high G 4, H 6 scores 16 / 6, so the gain is 0.5 * (8 + 8 / 3).
  add_axis(lv.m, {1, 1, 2, 2, 0, 0, 0, 0}, 3, 0);
  add_axis(lv.m, {0, 0, 0, 0, 1, 1, 2, 2}, 3, 1);
  lv.gh = {{-2, -2, 2, 2, -1, -1, 1, 1}, std::vector<float>(8, 1.0f)};
  GrowParams p = no_lambda();
  EXPECT_EQ((*lv.search({0, 1}, p))->axis, 0u);
  // A multiplier of 0.1 drops axis 0's rank to 16 / 30, below axis 1's 4 / 3.
  const std::optional<SplitCandidate> reranked = *lv.search({0, 1}, p, 0, {}, {0.1, 1.0});
  ASSERT_TRUE(reranked.has_value());
  EXPECT_EQ(reranked->axis, 1u);
  EXPECT_EQ(reranked->rank, reranked->gain);
  // Axis 1 falls below the minimum gain; a tiny multiplier on axis 0 does
  // not bar it.
  p.min_split_gain = 3.0;
  // The multiplier changes the rank but not the gain test, so axis 0 still wins with rank gain *
  // 1e-9.
  const std::optional<SplitCandidate> only = *lv.search({0, 1}, p, 0, {}, {1e-9, 1.0});
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->axis, 0u);
  EXPECT_EQ(only->rank, only->gain * 1e-9);
}

// A random level histogram; cells at or above an axis's own bin count stay 0.
Hist random_hist(unsigned level, const std::vector<std::size_t>& n_bins, std::mt19937_64& gen, bool sparse) {
  const std::size_t nb = *std::max_element(n_bins.begin(), n_bins.end());
  Hist hist = *Hist::try_zeros(std::size_t{1} << level, n_bins.size(), nb);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.05, 2.0);
  // Sparse trials draw counts up to 3, so floors and empty children come up often.
  std::uniform_int_distribution<std::uint32_t> count(0, sparse ? 3 : 40);
  for (std::size_t l = 0; l < hist.n_leaves; ++l) {
    for (std::size_t a = 0; a < n_bins.size(); ++a) {
      for (std::size_t b = 0; b < n_bins[a]; ++b) {
        const std::size_t k = hist.cell(l, a, b);
        hist.count[k] = count(gen);
        // Gradients lean by +0.3 per row in the lower half of bins and -0.3 in the upper half, so
        // most levels have a real split. Cells with count 0 keep zero sums.
        hist.g[k] = normal(gen) * hist.count[k] + (b < n_bins[a] / 2 ? 0.3 : -0.3) * hist.count[k];
        hist.h[k] = unit(gen) * hist.count[k];
        hist.wsum[k] = unit(gen) * hist.count[k];
      }
    }
  }
  return hist;
}

TEST(FindBestSplit, EqualsABruteForceSearchOnRandomHistograms) {
  struct Setting {
    const char* what;
    GrowParams p;
  };
  std::vector<Setting> settings(8);
  settings[0].what = "defaults";
  settings[1].what = "l1, cap, lambda";
  settings[1].p.l1 = 0.7;
  settings[1].p.max_delta_step = 0.4;
  settings[1].p.lambda = 3.0;
  settings[2].what = "floors";
  settings[2].p.floor = {4, 1.5f, 2.0f, 0.0f};
  settings[3].what = "monotone";
  settings[3].p.monotone = {kMonotoneIncreasing, kMonotoneDecreasing, kMonotoneNone, kMonotoneIncreasing};
  settings[3].p.eta = 0.3;
  settings[4].what = "noise";
  settings[4].p.random_strength = 2.0;
  settings[4].p.seed = 77;
  settings[4].p.round = 4;
  settings[5].what = "min gain";
  settings[5].p.min_split_gain = 1.5;
  settings[6].what = "negative lambda";
  settings[6].p.lambda = -1.0;
  settings[7].what = "hessian floor only";
  settings[7].p.floor.min_sum_hessian_in_leaf = 3.0f;
  // The axis ids are out of order, and axis 5 has only 2 bins, so it is skipped.
  const std::vector<std::uint32_t> axes{2, 0, 5, 3};
  const std::vector<std::size_t> n_bins{3, 12, 2, 7};
  std::mt19937_64 gen(5);
  int found = 0;
  for (const Setting& s : settings) {
    for (unsigned level = 0; level < 3; ++level) {
      for (int trial = 0; trial < 6; ++trial) {
        const Hist hist = random_hist(level, n_bins, gen, trial % 2 == 1);
        std::vector<std::uint8_t> chosen;
        // Earlier levels alternate increasing and decreasing codes with each trial.
        for (unsigned d = 0; d < level; ++d) chosen.push_back(static_cast<std::uint8_t>((trial + d) % 2));
        const std::vector<double> multipliers = trial % 3 == 2 ? std::vector<double>{0.5, 1, 1, 0.25}
                                                               : std::vector<double>{};
        const auto got = find_best_split(LevelSearch{hist, axes, n_bins, multipliers, chosen, level}, s.p);
        ASSERT_TRUE(got.has_value());
        const auto want = ref_search(hist, axes, n_bins, multipliers, chosen, level, s.p);
        const std::string where = std::string(s.what) + ", level " + std::to_string(level) + ", trial " +
                                  std::to_string(trial);
        ASSERT_EQ(got->has_value(), want.has_value()) << where;
        if (!want) continue;
        ++found;
        EXPECT_EQ((*got)->axis, want->axis) << where;
        EXPECT_EQ((*got)->bin_le, want->bin_le) << where;
        EXPECT_EQ((*got)->missing_left, want->missing_left) << where;
        // Gain and rank are compared exactly, so find_best_split must reach the same bits as the
        // reference's summation order.
        EXPECT_EQ((*got)->gain, want->gain) << where;
        EXPECT_EQ((*got)->rank, want->rank) << where;
      }
    }
  }
  EXPECT_GT(found, 100);  // most searches find a split, so the comparison has teeth
}

TEST(FindBestSplit, ShapeDefectsAreInternal) {
  // The histogram holds 2 nodes, 1 axis and 3 bins. Each call breaks one shape rule; the last
  // matches level and codes but claims 4 bins against 3.
  const Hist hist = *Hist::try_zeros(2, 1, 3);
  const std::vector<std::uint32_t> axes{0};
  const std::vector<std::size_t> n_bins{3}, wide{4};
  const std::vector<std::uint8_t> codes{3};
  const GrowParams p;
  EXPECT_EQ(find_best_split(LevelSearch{hist, axes, n_bins, {}, codes, 0}, p).error().message(),
            "split search level shape");
  EXPECT_EQ(find_best_split(LevelSearch{hist, axes, n_bins, {}, {}, 1}, p).error().message(),
            "split search axis shape");
  EXPECT_EQ(find_best_split(LevelSearch{hist, axes, wide, {}, codes, 1}, p).error().message(),
            "split search axis bins exceed histogram");
}

}  // namespace
}  // namespace fq::engine
