/*
 * Tests the outer-bag ensemble, in which Booster::fit fits several bags on row draws and merges
 * them into one soup. The tests rebuild that soup by hand with fit_single on the same draws and
 * seeds, and check that the model does not depend on the thread count. They also cover how a
 * failing bag is reported, how out-of-bag scores are averaged, which rows the cell refit uses and
 * which it keeps for its guard, how the guard picks a step, how tree supports are listed, exposure
 * offsets, and the fixed report lines. signal_data and bagged supply the data and configs the fits
 * share.
 */
#include "core/engine/outer_bag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/engine/oob_correction.h"
#include "core/engine/row_subset.h"
#include "core/engine/sample.h"
#include "core/loss/squared_error.h"
#include "tests/core/engine/fit_fixture.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/splitmix.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using testing::config_with;
using testing::make;
using testing::random_matrix;
using testing::spec_with;

// A binned matrix and its target with one entry per row.
struct Data {
  data::BinnedMatrix matrix;
  std::vector<float> y;
};

// y = a smooth effect of axis 0, a step on axis 1, an interaction, noise.
Data signal_data(std::size_t n, std::uint64_t seed, float scale = 1.0f) {
  // Three axes with 9, 7 and 5 bins; the target is built from the bin indices themselves.
  Data d{random_matrix(n, {9, 7, 5}, seed), {}};
  std::mt19937_64 gen(seed + 1);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (std::size_t r = 0; r < n; ++r) {
    const float a = d.matrix.data[0][r], b = d.matrix.data[1][r], c = d.matrix.data[2][r];
    // scale multiplies only the signal, not the noise. For example, a=4, b=5, c=3 gives 0.3*4 + 1
    // + 0.2*4 = 3.0 before noise.
    d.y.push_back(scale * (0.3f * a + (b > 3 ? 1.0f : 0.0f) + 0.2f * a * (c > 2 ? 1.0f : 0.0f)) + noise(gen));
  }
  return d;
}

// Only the ensemble fields differ from config_with(8, 0.3f); an empty refit leaves the model
// without a correction bank.
Config bagged(std::uint16_t n_bags, float subsample, std::optional<CellRefit> refit = std::nullopt) {
  Config c = config_with(8, 0.3f);
  c.booster.ensemble.kind = EnsembleSpec::Kind::OuterBag;
  c.booster.ensemble.n_bags = n_bags;
  c.booster.ensemble.bag_subsample = subsample;
  c.booster.ensemble.cell_refit = refit;
  return c;
}

TEST(OuterBag, OneBagIsAPlainFit) {
  const Data d = signal_data(300, 3);
  FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  spec.seed = 77;
  const auto plain = Booster::fit(config_with(8, 0.3f), d.matrix, d.y, spec);
  const auto one = Booster::fit(bagged(1, 0.5f), d.matrix, d.y, spec);
  ASSERT_TRUE(plain && one);
  EXPECT_FALSE(plain->trees.empty());
  // Equality is required even though the subsample is 0.5, so a single bag must reproduce the
  // plain fit exactly rather than fit a half draw.
  EXPECT_EQ(*one, *plain);
}

TEST(OuterBag, SubaggingSizeRoundsTheFloat64ProductHalvesAway) {
  struct Case {
    float subsample;
    std::size_t n;
    std::uint64_t m;
  } cases[] = {
      {0.5f, 10, 5}, {0.25f, 10, 3},  // 2.5 rounds away from zero
      {0.35f, 10, 3},                 // 0.35f is 0.3499999940...
      {0.01f, 10, 1},                 // 0.1 rounds to 0: one row
      {2.0f, 10, 10},                 // never more than n
      {0.5f, 1, 1},
  };
  // m is subsample*n rounded half away from zero and held within [1, n]. So 0.25*10 = 2.5 gives 3,
  // 0.01*10 = 0.1 rounds to 0 and is raised to 1, and 2.0*10 = 20 is cut to 10.
  for (const Case& c : cases) EXPECT_EQ(subagging_size(c.subsample, c.n), c.m) << c.subsample << " of " << c.n;
}

// Two bags: the soup holds bag 0's trees then bag 1's with halved alphas,
// and the mean of their base scores; each bag is a plain run on its draw
// (bootstrap at 1.0, five distinct rows of ten at 0.5) with its own seed.
TEST(OuterBag, TwoBagsHalveAlphasAndAverageBases) {
  for (const float subsample : {1.0f, 0.5f}) {
    SCOPED_TRACE(subsample);
    const Data d = signal_data(10, 8);
    FitSpec spec = spec_with(make(loss::LossId::SquaredError));
    spec.seed = 12345;
    Config single = config_with(3, 0.5f);
    single.lambda_ = 0.1f;
    Config config = single;
    // Only the ensemble is swapped in, so each bag runs with exactly the settings of `single`.
    config.booster.ensemble = bagged(2, subsample).booster.ensemble;
    const auto soup = Booster::fit(config, d.matrix, d.y, spec);
    ASSERT_TRUE(soup) << soup.error().render();
    std::vector<ScaledTree> trees;
    double base = 0.0;
    for (std::uint32_t b = 0; b < 2; ++b) {
      // Each bag's seed mixes the fit seed with the bag index, and it is passed through splitmix
      // below. This must match the library bit for bit, or the trees differ.
      const std::uint64_t s = spec.seed ^ (b * fq::testing::kGoldenRatio) ^ 0x7EB08EDA39C9CB72ULL;
      // Subagging must give distinct rows; the bootstrap draws n rows and may repeat some.
      const std::vector<std::uint32_t> rows =
          subsample < 1.0f ? subagging_rows(spec.seed, b, 10, 5).value() : bootstrap_rows(spec.seed, b, 10).value();
      if (subsample < 1.0f) {
        ASSERT_EQ(rows.size(), 5u);
        ASSERT_EQ(std::set<std::uint32_t>(rows.begin(), rows.end()).size(), 5u);
      } else {
        ASSERT_EQ(rows.size(), 10u);
      }
      const OwnedFitData part = row_subset(d.matrix, d.y, std::nullopt, std::nullopt, rows).value();
      FitSpec bag_spec = spec_with(spec.loss);
      bag_spec.seed = fq::testing::splitmix(s);
      const Model m = fit_single(single, part.matrix, part.y, bag_spec, {}).value();
      // With two bags each alpha is scaled by 1/2. Trees are appended bag 0 first, and the vector
      // comparison below depends on that order.
      for (const ScaledTree& st : m.trees) trees.push_back(ScaledTree{st.alpha * 0.5f, st.tree});
      // The bases are averaged in double and then cast once to float, so the exact comparison
      // holds.
      base += 0.5 * static_cast<double>(m.f0);
    }
    ASSERT_FALSE(trees.empty());
    EXPECT_EQ(soup->trees, trees);
    EXPECT_EQ(soup->f0, static_cast<float>(base));
    // No CellRefit was requested, so no correction bank may appear.
    EXPECT_FALSE(soup->correction.has_value());
  }
}

TEST(OuterBag, ModelIsTheSameForAnyThreadCount) {
  const Data d = signal_data(600, 21);
  FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  spec.seed = 5;
  const Config config = bagged(3, 0.7f, CellRefit{1.0, 2.0});
  std::optional<Model> first;
  for (const std::size_t threads : {1u, 2u, 7u}) {
    // The scope object fixes the worker count until the end of the iteration.
    const auto scope = fq::testing::exactly_threads(threads);
    const auto m = Booster::fit(config, d.matrix, d.y, spec);
    ASSERT_TRUE(m) << m.error().render();
    if (!first) first = *m;
    EXPECT_EQ(*m, *first) << threads << " threads";
  }
  ASSERT_TRUE(first->correction.has_value()) << "the signal leaves residuals the corrections should take";
  // One table per axis and one per pair of axes: 3 + 3 = 6.
  EXPECT_EQ(first->correction->tables.size(), 3u + 3u);  // three axes, their three pairs
}

// A bag of one row drawn where every y is 0 has no positive class: the fit
// fails with that bag's error and returns no model.
TEST(OuterBag, AFailingBagFailsTheFitWithItsError) {
  const data::BinnedMatrix m = random_matrix(40, {4}, 2);
  std::vector<float> y(40, 0.0f);
  y[3] = 1.0f;
  y[17] = 1.0f;
  // 0.01 of 40 rows rounds to a single row per bag. A one-row bag always lacks one of the two
  // classes, so every bag fails, and the fit must surface that logistic error rather than return a
  // model.
  const auto r = Booster::fit(bagged(6, 0.01f), m, y, spec_with(make(loss::LossId::Logistic)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(r.error().message(), "logistic: no positive (or no negative) class under w");
}

TEST(OobScores, MeanOverTheBagsThatLeftTheRowOutElseTheBase) {
  // Row 0 left out by both bags, row 1 by bag 1 only, row 2 by neither.
  const std::vector<BagOob> bags = {{{0, 1, 1}, {0.5f, 0.0f, 0.0f}}, {{0, 0, 1}, {0.25f, -2.0f, 0.0f}}};
  // Flag 0 marks a row as left out of that bag. Row 0 averages (0.5 + 0.25) / 2 = 0.375, row 1
  // takes bag 1's -2.0, and row 2 falls back to the base 0.125.
  const auto plain = oob_scores(bags, 3, 0.125f, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->raw, (std::vector<float>{0.375f, -2.0f, 0.125f}));
  EXPECT_EQ(plain->ever_out, (std::vector<std::uint8_t>{1, 1, 0}));
  // With exposure the bags were fitted with offsets: each row carries its own.
  const std::vector<float> offset = {std::log(0.5f), 1.0f, -1.0f};
  // The offset is added on top of the fallback base as well: row 2 becomes 0.125 - 1 = -0.875.
  const auto with = oob_scores(bags, 3, 0.125f, std::span<const float>(offset));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->raw, (std::vector<float>{0.375f + std::log(0.5f), -1.0f, -0.875f}));
}

TEST(RefitRows, GuardRowsAndRowsInEveryBagAreNotFitted) {
  // Guard membership by the row index alone: r * golden below 0x26 << 56.
  std::vector<std::uint8_t> ever_out(64, 1);
  // Row 10 was in every bag, so it has no out-of-bag score. a_guard_row keeps 64 as "none found"
  // until a guard row other than 10 turns up.
  ever_out[10] = 0;
  std::uint32_t a_guard_row = 64;
  for (std::uint32_t r = 0; r < 64; ++r) {
    // The 64-bit product wraps and is compared with a fixed threshold, so whether a row is a guard
    // row depends only on its index.
    EXPECT_EQ(is_guard_row(r), r * fq::testing::kGoldenRatio < 0x2600000000000000ULL) << r;
    if (r != 10 && is_guard_row(r) && a_guard_row == 64) a_guard_row = r;
  }
  ASSERT_LT(a_guard_row, 64u);
  loss::GradHess gh;
  for (std::uint32_t r = 0; r < 64; ++r) {
    // g cycles through 0.5, -0.5 and -1.5, and h is 0 on every fifth row.
    gh.g.push_back(0.5f - static_cast<float>(r % 3));
    gh.h.push_back(r % 5 == 0 ? 0.0f : 2.0f);
  }
  const auto rows = refit_rows(gh, ever_out);
  ASSERT_TRUE(rows);
  std::size_t fitted = 0;
  for (std::uint32_t r = 0; r < 64; ++r) {
    const bool fit = r != 10 && !is_guard_row(r);
    // A zero hessian becomes weight 1e-12 instead of dropping the row. A fitted row with g = -0.5
    // and h = 0 would get residual 5e11.
    const double w = gh.h[r] == 0.0f ? 1e-12 : 2.0;
    EXPECT_EQ(rows->weight[r], fit ? w : 0.0) << r;
    EXPECT_EQ(rows->residual[r], fit ? -static_cast<double>(gh.g[r]) / w : 0.0) << r;
    fitted += fit;
  }
  // positive counts the rows that received a nonzero weight.
  EXPECT_EQ(rows->positive, fitted);
  // The guard list is sorted. It holds guard rows that left some bag and excludes row 10, which
  // never left one.
  EXPECT_TRUE(std::binary_search(rows->guard.begin(), rows->guard.end(), a_guard_row));
  EXPECT_FALSE(std::binary_search(rows->guard.begin(), rows->guard.end(), 10u));
  EXPECT_TRUE(std::is_sorted(rows->guard.begin(), rows->guard.end()));
}

TEST(GuardShrinkage, PicksTheFirstStrictlyBestStepOrNone) {
  // Each case fixes y, raw, weights and delta over the guard rows. The expected s is the candidate
  // step whose weighted loss at raw + s*delta is lowest. s = 1 when there are no rows to check,
  // and no value when every weight is 0.
  const loss::SquaredError se;
  struct Case {
    const char* name;
    std::vector<float> y, raw, w;
    std::vector<double> delta;
    std::optional<double> s;
  } cases[] = {
      // (s - 0.5)^2 is least at 0.5.
      {"half", {0.5f, 0.5f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {1.0, 1.0}, 0.5},
      {"whole", {1.0f}, {0.0f}, {1.0f}, {1.0}, 1.0},
      // Every step makes it worse: the bank goes.
      {"worse", {0.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {1.0, -0.5}, 0.0},
      // 0.5 and 0.75 tie at (1/8)^2 around 0.625: the earlier stays.
      {"tie keeps the first", {0.625f}, {0.0f}, {1.0f}, {1.0}, 0.5},
      {"no guard rows", {}, {}, {}, {}, 1.0},
      {"zero weights check nothing", {1.0f, 2.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {1.0, 1.0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = guard_shrinkage(se, c.y, c.raw, c.w, c.delta);
    ASSERT_TRUE(s) << s.error().render();
    EXPECT_EQ(*s, c.s);
  }
}

TEST(SoupSupports, AxesOfEachTreeAndTheirPairsInOrder) {
  Model m;
  // Builds a tree that splits once on each given axis with threshold 1, and sets its depth to the
  // number of splits.
  auto tree = [](std::vector<std::uint32_t> axes) {
    ObliviousTree t;
    for (const std::uint32_t a : axes) t.splits.push_back(Split{a, 1, false});
    t.depth = static_cast<std::uint8_t>(axes.size());
    return ScaledTree{1.0f, t};
  };
  m.trees = {tree({4, 0}), tree({1}), tree({0, 4, 2}), tree({3})};
  // Supports repeated across trees appear once; single axes come first in ascending order, then
  // pairs in lexicographic order. {0, 4} appears in two trees but is listed once.
  const std::vector<cell_refit::Support> want = {{0}, {1}, {2}, {3}, {4}, {0, 2}, {0, 4}, {2, 4}};
  EXPECT_EQ(soup_supports(m), want);
}

// With exposure 0.5 on every row, a Poisson fit must not read the offset as
// a residual: corrections near ln 0.5 would shift every prediction.
TEST(OuterBag, CorrectionsOfAnExposureFitCarryNoOffset) {
  // The target is 0.5*exp(signal), so the log rate is the smaller-scale signal and 0.5 is the
  // exposure on every row.
  Data d = signal_data(800, 31, 0.3f);
  for (float& v : d.y) v = 0.5f * std::exp(v);
  FitSpec spec = spec_with(make(loss::LossId::Poisson));
  spec.exposure = std::vector<float>(800, 0.5f);
  const auto m = Booster::fit(bagged(3, 0.6f, CellRefit{0.1, 0.0}), d.matrix, d.y, spec);
  ASSERT_TRUE(m) << m.error().render();
  // The mean predicted rate matches the mean observed rate y / exposure.
  const std::vector<float> rate = m->predict_binned(d.matrix).value();
  double predicted = 0.0, observed = 0.0;
  for (std::size_t r = 0; r < 800; ++r) {
    predicted += rate[r];
    observed += d.y[r] / 0.5;
  }
  EXPECT_NEAR(predicted / observed, 1.0, 0.05);
  if (m->correction) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const CorrectionTable& t : m->correction->tables) {
      for (const double v : t.values) {
        sum += v;
        ++count;
      }
    }
    // A bank that had absorbed the offset would average near ln 0.5 ≈ -0.69, well outside 0.1.
    EXPECT_LT(std::fabs(sum / static_cast<double>(count)), 0.1);
  }
}

// Guard rows that all weigh 0 check nothing: the fit goes on without the
// bank rather than keeping it unchecked or failing on their deviance.
TEST(OuterBag, AGuardOfZeroWeightsDropsTheBank) {
  const Data d = signal_data(600, 21);
  FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  spec.seed = 5;
  const Config config = bagged(3, 0.7f, CellRefit{1.0, 2.0});
  const auto kept = Booster::fit(config, d.matrix, d.y, spec);
  ASSERT_TRUE(kept) << kept.error().render();
  ASSERT_TRUE(kept->correction.has_value());
  // Same data, seed and config as the fit that kept its bank. Only the guard rows lose their
  // weight, so the dropped bank can only come from the guard.
  spec.weight = std::vector<float>(600, 1.0f);
  for (std::uint32_t r = 0; r < 600; ++r) {
    if (is_guard_row(r)) (*spec.weight)[r] = 0.0f;
  }
  const auto dropped = Booster::fit(config, d.matrix, d.y, spec);
  ASSERT_TRUE(dropped) << dropped.error().render();
  EXPECT_FALSE(dropped->correction.has_value());
  // Dropping the bank still leaves the bagged trees in the model.
  EXPECT_FALSE(dropped->trees.empty());
}

TEST(OuterBagLines, FollowTheirTemplates) {
  // 1,000,000 rows x 8 features x 1 byte gives 8 MB; the per-bag 500,000 rows gives 4 MB, and 4 is
  // the number of bags run at once.
  EXPECT_EQ(structures_line(1000000, 8, 500000, 4),
            "[mem] structures: shared X 8 MB (1000000 rows x 8 feats, u8) | per-bag X ~4 MB x 4 bags run "
            "concurrently\n");
  // Times print with two decimals: 12.345 shows as 12.35 and 0.004 as 0.00.
  EXPECT_EQ(bag_loop_line(12.345, 0.004), "[outer-bag] bag_loop 12.35s | soup 0.00s | no cell_refit\n");
  EXPECT_EQ(cell_refit_line(1.5, 0.25, 0.125, 6),
            "[cell_refit] solve(design+CG) 1.50s | guard(held-out λ=0.25) 0.12s | 6 supports\n");
  // With no guard λ the line prints λ=0 and the note that the bank was dropped.
  EXPECT_EQ(cell_refit_line(1.5, std::nullopt, 0.0, 6),
            "[cell_refit] solve(design+CG) 1.50s | guard(held-out λ=0, skipped: guard weights all 0, bank dropped) "
            "0.00s | 6 supports\n");
  // The arguments fill, in order, the bag loop, the OOB-predict CPU sum, the soup and the attach
  // times.
  EXPECT_EQ(bag_loop_refit_line(3.0, 0.5, 0.25, 2.0),
            "[outer-bag] bag_loop 3.00s (OOB-predict cpu-sum 0.50s, overlaps fit) | soup 0.25s | cell_refit attach "
            "2.00s\n");
}

}  // namespace
}  // namespace fq::engine
