/*
 * Tests the three ways a training row gets an encoding that leaves out its own target. K-fold
 * works over integer level ids, ordered permutations over label views, and leave-one-out over
 * labels. draw and fold_of rebuild the seeded random keys from their definition, so the tests can
 * predict folds and permutation orders. direct_kfold and direct_ordered restate each scheme as
 * quadratic loops. With small integer targets every sum is exact, so outputs are compared bit for
 * bit. The last tests run the schemes through fit_cat_encoder after rare merging and check the
 * error messages.
 */
#include "core/cat/leakage.h"
#include "tests/core/splitmix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace fq::cat {
namespace {

using Floats = std::vector<float>;
using Views = std::vector<std::string_view>;

// Fixed smoothing of strength m, used by every scheme test except the Auto error cases.
Smooth fixed(float m) { return {Smooth::Kind::Fixed, m}; }

// Each row becomes (a, b) = (y, 1): its target at unit weight.
std::vector<RowPair> unit_pairs(const std::vector<double>& y) {
  std::vector<RowPair> out;
  for (double v : y) out.push_back({v, 1.0});
  return out;
}

// The draws written out from their definition: SplitMix64's output function
// over (seed ^ salt) ^ (row · C2), with (perm · φ) mixed in for permutations.
std::uint64_t draw(std::uint64_t seed, std::uint64_t perm, std::uint64_t row) {
  using fq::testing::kGoldenRatio, fq::testing::kItemStride;
  // With perm = 0 the first term vanishes, so fold_of and the first permutation in direct_ordered
  // draw the same key for each row.
  return fq::testing::splitmix((perm * kGoldenRatio) ^ (seed ^ 0xbcb9652190787c9dULL) ^ (row * kItemStride));
}

// The 64-bit draw is reduced modulo k, which must be nonzero; k up to u32::MAX fits.
std::uint32_t fold_of(std::uint64_t seed, std::uint64_t row, std::uint32_t k) {
  return static_cast<std::uint32_t>(draw(seed, 0, row) % k);
}

// If b is not above 0, whether zero or NaN, the row falls back to base. Otherwise (a + base·m) /
// (b + m) is computed in double and rounded once to float.
float shrink(double a, double b, float m, float base) {
  if (!(b > 0)) return base;
  return static_cast<float>((a + static_cast<double>(base) * m) / (b + m));
}

// Row by row: the sums over the rows of the same level in other folds. With
// integer targets every sum is exact, so this agrees bit for bit with any
// correct bookkeeping.
template <class Level>
Floats direct_kfold(const std::vector<Level>& levels, const std::vector<RowPair>& pairs, float m, float base,
                    std::uint64_t seed, std::uint32_t k) {
  Floats out;
  // Only same-level rows in a different fold are summed, which also excludes the row itself.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    double a = 0, b = 0;
    for (std::size_t j = 0; j < levels.size(); ++j) {
      if (levels[j] == levels[i] && fold_of(seed, j, k) != fold_of(seed, i, k)) {
        a += pairs[j].a;
        b += pairs[j].b;
      }
    }
    out.push_back(shrink(a, b, m, base));
  }
  return out;
}

TEST(LeakageKFold, FoldsWorkedByHand) {
  // Seed 7, k = 2: rows 0..5 fall in folds 0 1 0 1 1 0, so fold 0 holds
  // 1 + 4 + 32 = 37 and fold 1 holds 2 + 8 + 16 = 26.
  std::vector<std::uint32_t> folds;
  for (std::uint64_t i = 0; i < 6; ++i) folds.push_back(fold_of(7, i, 2));
  ASSERT_EQ(folds, (std::vector<std::uint32_t>{0, 1, 0, 1, 1, 0}));
  const std::vector<std::uint32_t> one_level(6, 0);
  const auto pairs = unit_pairs({1, 2, 4, 8, 16, 32});
  // All rows share one level, and base 9 goes unused because each fold sees weight in the other.
  auto out = kfold_training_encodings(one_level, 1, pairs, fixed(0), 9.0f, 7, 2);
  ASSERT_TRUE(out.has_value()) << out.error().render();
  const float f0 = static_cast<float>(26.0 / 3.0), f1 = static_cast<float>(37.0 / 3.0);
  EXPECT_EQ(*out, (Floats{f0, f1, f0, f1, f1, f0}));

  // Rows 0 and 2 alone in level 1 share fold 0: nothing outside it, so base.
  auto solo = kfold_training_encodings(std::vector<std::uint32_t>{1, 0, 1, 0, 0, 0}, 2, pairs, fixed(0), 9.0f, 7, 2);
  ASSERT_TRUE(solo.has_value()) << solo.error().render();
  EXPECT_EQ((*solo)[0], 9.0f);
  EXPECT_EQ((*solo)[2], 9.0f);
  EXPECT_EQ((*solo)[5], f0);  // level 0 outside fold 0: rows 1, 3, 4
}

TEST(LeakageKFold, SeedDecidesTheFolds) {
  const std::vector<std::uint32_t> one_level(8, 0);
  const auto pairs = unit_pairs({1, 2, 4, 8, 16, 32, 64, 128});
  std::vector<std::uint32_t> folds7, folds8;
  for (std::uint64_t i = 0; i < 8; ++i) {
    folds7.push_back(fold_of(7, i, 2));
    folds8.push_back(fold_of(8, i, 2));
  }
  // The folds themselves differ between the seeds, so a difference in the encodings follows from
  // the seed rather than chance.
  ASSERT_NE(folds7, folds8);
  auto a = kfold_training_encodings(one_level, 1, pairs, fixed(1), 0.5f, 7, 2);
  auto b = kfold_training_encodings(one_level, 1, pairs, fixed(1), 0.5f, 7, 2);
  auto c = kfold_training_encodings(one_level, 1, pairs, fixed(1), 0.5f, 8, 2);
  ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
  // The same seed twice yields identical output.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, direct_kfold(one_level, pairs, 1, 0.5f, 7, 2));
  EXPECT_EQ(*c, direct_kfold(one_level, pairs, 1, 0.5f, 8, 2));
  EXPECT_NE(*a, *c);
}

TEST(LeakageKFold, SumsFollowTheRowsWhateverKAndLevelCount) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> levels;
    std::uint32_t n_levels;
    std::uint32_t k;
  };
  constexpr std::uint32_t kMax = 4294967295u;
  // k × n_levels ranges from below the row count to far above it, with k or the level count at
  // u32::MAX. The output must still match the row-by-row sums.
  const Case cases[] = {
      {"k x levels within the rows", {0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0}, 2, 2},
      {"more cells than rows", {0, 4, 1, 3, 2, 4, 0, 1}, 5, 3},
      {"k = u32::MAX", {2, 0, 1, 2, 0, 0, 1, 2}, 3, kMax},
      {"u32::MAX levels", {7, kMax - 1, 7, 0, kMax - 1, 0, 7, 7}, kMax, 5},
      {"both", {7, kMax - 1, 7, 0, kMax - 1, 0}, kMax, kMax},
  };
  for (const Case& c : cases) {
    std::vector<double> y;
    // The targets 7i mod 11 are small integers, so every double sum is exact.
    for (std::size_t i = 0; i < c.levels.size(); ++i) y.push_back(static_cast<double>((i * 7) % 11));
    auto pairs = unit_pairs(y);
    // One row of weight 2 makes b differ from the row count.
    pairs[1].b = 2.0;
    for (const float m : {0.0f, 2.0f}) {
      for (const std::uint64_t seed : {3u, 4u}) {
        auto out = kfold_training_encodings(c.levels, c.n_levels, pairs, fixed(m), 1.5f, seed, c.k);
        ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().render();
        EXPECT_EQ(*out, direct_kfold(c.levels, pairs, m, 1.5f, seed, c.k)) << c.name << " m " << m << " seed " << seed;
      }
    }
  }
}

TEST(LeakageOrdered, OnePermutationWorkedByHand) {
  // Seed 11: the keys order rows 0..5 as 4 1 3 2 5 0.
  std::vector<std::uint32_t> order(6);
  std::iota(order.begin(), order.end(), 0u);
  // Ties on the key fall back to row index, the same order std::stable_sort keeps in
  // direct_ordered.
  std::sort(order.begin(), order.end(), [](std::uint32_t x, std::uint32_t y) {
    const auto kx = draw(11, 0, x), ky = draw(11, 0, y);
    return kx < ky || (kx == ky && x < y);
  });
  ASSERT_EQ(order, (std::vector<std::uint32_t>{4, 1, 3, 2, 5, 0}));
  // Walk: 4 (a, first) base; 1 (b, first) base; 3 (b) 2; 2 (a) 5;
  // 5 (a) (5 + 3) / 2; 0 (a) (5 + 3 + 6) / 3.
  const Views levels{"a", "b", "a", "b", "a", "a"};
  // Results are written back by row, not by walk position. Row 4 is the first a and reads 3.5, and
  // row 0 is the last a and reads 14 / 3.
  auto out = ordered_training_encodings(levels, unit_pairs({1, 2, 3, 4, 5, 6}), fixed(0), 3.5f, 11, 1);
  ASSERT_TRUE(out.has_value()) << out.error().render();
  EXPECT_EQ(*out, (Floats{static_cast<float>(14.0 / 3.0), 3.5f, 5, 2, 3.5f, 4}));
}

// The scheme written out: per permutation, sort by (key, row), walk with
// per-label prefix sums, accumulate in float64 and scale by 1 / n_perms.
Floats direct_ordered(const Views& levels, const std::vector<RowPair>& pairs, float m, float base,
                      std::uint64_t seed, std::uint32_t n_perms) {
  const std::size_t n = levels.size();
  std::vector<double> acc(n, 0.0);
  for (std::uint32_t c = 0; c < n_perms; ++c) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // stable_sort keeps row order among equal keys.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return draw(seed, c, x) < draw(seed, c, y); });
    // Only earlier rows of this walk with the same label contribute, so the first row of each
    // label gets base.
    for (std::size_t p = 0; p < n; ++p) {
      double a = 0, b = 0;
      for (std::size_t q = 0; q < p; ++q) {
        if (levels[order[q]] == levels[order[p]]) {
          a += pairs[order[q]].a;
          b += pairs[order[q]].b;
        }
      }
      // Each permutation's float result is summed in double.
      acc[order[p]] += shrink(a, b, m, base);
    }
  }
  Floats out;
  // Multiplying by the reciprocal can differ in the last bit from dividing by n_perms, and the
  // tests compare exactly.
  for (double v : acc) out.push_back(static_cast<float>(v * (1.0 / n_perms)));
  return out;
}

TEST(LeakageOrdered, AveragesPermutationsFromTheSeed) {
  // The empty label "" acts as a level like any other.
  const Views levels{"x", "", "x", "y", "", "x", "y", "x", "", "x"};
  const auto pairs = unit_pairs({3, 1, 4, 1, 5, 9, 2, 6, 5, 3});
  for (const std::uint32_t n_perms : {1u, 2u, 5u}) {
    auto a = ordered_training_encodings(levels, pairs, fixed(1.5f), 0.25f, 21, n_perms);
    auto b = ordered_training_encodings(levels, pairs, fixed(1.5f), 0.25f, 21, n_perms);
    auto c = ordered_training_encodings(levels, pairs, fixed(1.5f), 0.25f, 22, n_perms);
    ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, direct_ordered(levels, pairs, 1.5f, 0.25f, 21, n_perms)) << n_perms;
    EXPECT_EQ(*c, direct_ordered(levels, pairs, 1.5f, 0.25f, 22, n_perms)) << n_perms;
    // Seeds 21 and 22 give different outputs for every n_perms tried.
    EXPECT_NE(*a, *c) << n_perms;
  }
}

TEST(LeakageLoo, LeavesTheRowOut) {
  struct Case {
    const char* name;
    Views levels;
    std::vector<double> y;
    float m;
    float base;
    Floats expected;
  };
  // In "smoothed", row 0 leaves 9 - 1 = 8 over 2 rows, giving (8 + 3·2) / (2 + 2). In "empty
  // label", "c" stands alone and gets base 0.5.
  const Case cases[] = {
      {"pair", {"a", "a"}, {1, 3}, 0, 2, {3, 1}},
      // "b" has one row: nothing left, so base.
      {"single row", {"a", "b", "a"}, {1, 7, 3}, 0, 5, {3, 5, 1}},
      // Sums 9 less the row, over 2 rows, with 3 · 2 of prior.
      {"smoothed", {"a", "a", "a"}, {1, 2, 6}, 2, 3, {(8 + 6) / 4.0f, (7 + 6) / 4.0f, (3 + 6) / 4.0f}},
      {"empty label", {"", "", "c"}, {2, 4, 1}, 0, 0.5f, {4, 2, 0.5f}},
  };
  for (const Case& c : cases) {
    auto out = loo_training_encodings(c.levels, unit_pairs(c.y), fixed(c.m), c.base);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().render();
    EXPECT_EQ(*out, c.expected) << c.name;
  }
}

TEST(LeakageThroughTheFit, SchemesEncodeTheMergedLevelsWithTheFitSeed) {
  // c and d (one row each, under 2) form the rare level R.
  const std::vector<std::string> labels{"a", "b", "a", "c", "a", "b", "d", "b"};
  // The labels as the schemes see them after merging, with c and d replaced by one level written
  // R.
  const Views levels{"a", "b", "a", "R", "a", "b", "R", "b"};
  const std::vector<float> y{3, 1, 4, 1, 5, 9, 2, 6};
  // Base = 31 / 8, the mean of all eight targets; merging leaves it unchanged.
  const float base = static_cast<float>(31.0 / 8.0);
  const auto pairs = unit_pairs({3, 1, 4, 1, 5, 9, 2, 6});
  using Kind = LeakageScheme::Kind;
  struct Case {
    LeakageScheme scheme;
    std::uint64_t seed;
    Floats expected;
  };
  const Case cases[] = {
      {{Kind::KFold, 3}, 5, direct_kfold(levels, pairs, 1.0f, base, 5, 3)},
      {{Kind::KFold, 2}, 6, direct_kfold(levels, pairs, 1.0f, base, 6, 2)},
      {{Kind::Ordered, 2}, 5, direct_ordered(levels, pairs, 1.0f, base, 5, 2)},
      {{Kind::Ordered, 1}, 9, direct_ordered(levels, pairs, 1.0f, base, 9, 1)},
  };
  for (const Case& c : cases) {
    TsConfig config;
    config.leakage = c.scheme;
    config.smooth = fixed(1.0f);
    config.min_data_per_group = 2.0f;
    // The scheme's randomness comes from the seed passed to the fit, and the two zeros fill the
    // raw and id slots.
    auto fit = fit_cat_encoder(labels, y, std::nullopt, std::nullopt, c.seed, 0, 0, config);
    ASSERT_TRUE(fit.has_value()) << fit.error().render();
    EXPECT_EQ(fit->encoder.base, base);
    // The expected values come from the direct versions over the merged labels, so the schemes
    // encode merged levels, not raw labels.
    EXPECT_EQ(fit->training, c.expected) << static_cast<int>(c.scheme.kind) << " " << c.scheme.count;
  }
}

TEST(LeakageErrors, Messages) {
  const auto pairs = unit_pairs({1, 2});
  const std::vector<std::uint32_t> ids{0, 0};
  const Views labels{"a", "a"};
  const Smooth automatic{Smooth::Kind::Auto, 0};
  struct Case {
    Result<std::vector<float>> result;
    const char* message;
  };
  // Each Result is computed when the table is built, and the loop only checks the errors. k = 1
  // and k = 0 both fail the k >= 2 check. Level id 2 is out of range for 2 levels. The shape
  // errors print both lengths. Auto is refused from inside each scheme once shrinkage runs. In the
  // last case, row 0 sees row 1: sum_wy 2 and sum_w 1.
  const Case cases[] = {
      {kfold_training_encodings(ids, 1, pairs, fixed(0), 0, 1, 1),
       "invalid config: KFold target statistics require k >= 2, got 1"},
      {kfold_training_encodings(ids, 1, pairs, fixed(0), 0, 1, 0),
       "invalid config: KFold target statistics require k >= 2, got 0"},
      {ordered_training_encodings(labels, pairs, fixed(0), 0, 1, 0),
       "invalid config: Ordered target statistics require n_perms > 0"},
      {kfold_training_encodings(std::vector<std::uint32_t>{0, 2}, 2, pairs, fixed(0), 0, 1, 2),
       "internal bug: kfold total level id escaped"},
      {kfold_training_encodings(ids, 1, unit_pairs({1}), fixed(0), 0, 1, 2),
       "shape mismatch: categorical rows: levels=2, pairs=1"},
      {ordered_training_encodings(labels, unit_pairs({1, 2, 3}), fixed(0), 0, 1, 1),
       "shape mismatch: categorical rows: levels=2, pairs=3"},
      {loo_training_encodings(Views{"a"}, pairs, fixed(0), 0), "shape mismatch: categorical rows: levels=1, pairs=2"},
      // Errors of the shrinkage end the encoding (of twenty rows in two
      // folds, some row has weight outside its own fold).
      {kfold_training_encodings(std::vector<std::uint32_t>(20, 0), 1, unit_pairs(std::vector<double>(20, 1.0)),
                                automatic, 0, 1, 2),
       "invalid config: Smooth::Auto requires the full encoder-fit variance estimator"},
      {ordered_training_encodings(labels, pairs, automatic, 0, 1, 1),
       "invalid config: Smooth::Auto requires the full encoder-fit variance estimator"},
      {loo_training_encodings(labels, pairs, automatic, 0),
       "invalid config: Smooth::Auto requires the full encoder-fit variance estimator"},
      {loo_training_encodings(labels, pairs, fixed(0), std::numeric_limits<float>::infinity()),
       "invalid input: invalid categorical shrinkage inputs: sum_wy=2, sum_w=1, base=inf"},
  };
  // ASSERT_FALSE stops before error() is read from an unexpected success.
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error().render(), c.message);
  }
}

}  // namespace
}  // namespace fq::cat
