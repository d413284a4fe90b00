/*
 * Tests for turning a float column, optionally weighted, into a bin grid. build_grid checks its
 * BinConfig and the weights, then yields ascending borders, n_bins and missing_bin 0. bin maps a
 * value to its bin, with NaN in bin 0. The lower-level sort_pairs, borders_below and
 * quantile_borders are checked on their own. Results are compared bit for bit against a JSON file
 * of independently computed grids and against hand-traced cases: ties, signed zeros, pruning by
 * min_rows_per_bin, subsampling that depends on seed and feature, and the exact error text for
 * each refusal.
 */
#include "core/data/grid.h"
#include "core/total_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <set>
#include <string>

namespace fq::data {
namespace {

// NaN stands for a missing value: JSON nulls become NaN, and every grid sends NaN to bin 0.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sets only the three fields these tests vary; the rest keep their BinConfig defaults. A subsample
// of 200000 is larger than any column built here, so callers that omit it bin the whole column.
BinConfig config_with(std::uint8_t max_bin, std::uint32_t subsample = 200000, std::uint32_t min_rows = 0) {
  BinConfig c;
  c.max_bin = max_bin;
  c.subsample_for_binning = subsample;
  c.min_rows_per_bin = min_rows;
  return c;
}

// Compares floats by bit pattern, so -0.0f and +0.0f count as different and NaN equals itself,
// which operator== on floats would not give.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// Independently computed grids (tests/data/grids.json).
TEST(BuildGrid, MatchesIndependentGrids) {
  std::ifstream in(std::string(FQ_TEST_DATA_DIR) + "/grids.json");
  ASSERT_TRUE(in.good());
  const auto doc = nlohmann::json::parse(in);
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    std::vector<float> values;
    // A JSON null is read as a missing value.
    for (const auto& v : c["values"]) values.push_back(v.is_null() ? kNaN : static_cast<float>(v.get<double>()));
    std::optional<std::vector<float>> weights;
    // A null weights entry means an unweighted case, passed to build_grid as nullopt.
    if (!c["weights"].is_null()) {
      weights.emplace();
      for (const auto& w : c["weights"]) weights->push_back(static_cast<float>(w.get<double>()));
    }
    std::vector<float> expected;
    for (const auto& b : c["borders"]) expected.push_back(static_cast<float>(b.get<double>()));
    const auto cfg = config_with(c["max_bin"].get<std::uint8_t>(), c["subsample_for_binning"].get<std::uint32_t>());
    auto grid = build_grid(values, weights ? std::optional<std::span<const float>>(*weights) : std::nullopt, cfg,
                           c["seed"].get<std::uint64_t>(), c["feature"].get<std::uint32_t>());
    ASSERT_TRUE(grid.has_value()) << c["name"] << ": " << grid.error().render();
    EXPECT_EQ(bits_of(grid->borders), bits_of(expected)) << c["name"];
    // One missing bin plus one more value bin than there are borders; for example, no borders
    // gives n_bins 2.
    EXPECT_EQ(grid->n_bins, expected.size() + 2) << c["name"];
    EXPECT_EQ(grid->missing_bin, 0);
  }
}

// Each case passes every earlier check and fails the next one. For example, max_bin 1 with
// subsample 0 fails twice, but only the max_bin message may appear, so this pins down the order of
// the checks.
TEST(BinConfig, ValidatesInOrder) {
  struct Case {
    BinConfig config;
    const char* message;
  };
  // The default max_bin and subsample pass their checks, so only the border family check can fail
  // here.
  BinConfig hessian;
  hessian.border_family = BorderFamily::HessianWeighted;
  const Case cases[] = {
      {config_with(0), "invalid config: max_bin must be >= 2, got 0"},
      {config_with(1, 0), "invalid config: max_bin must be >= 2, got 1"},
      {config_with(255, 0), "invalid config: max_bin must be <= 254, got 255"},
      {config_with(254, 0), "invalid config: subsample_for_binning must be > 0"},
      {hessian, "invalid config: BorderFamily::HessianWeighted is a v1.5 fork (\u00a703.11); v1 supports only EqualCount"},
  };
  for (const auto& c : cases) {
    auto s = c.config.validate();
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error().render(), c.message);
    // build_grid validates before looking at the data.
    const std::vector<float> values{1.0f};
    // A one-value column must fail with the same message, which shows that build_grid checks the
    // config before it reads the data.
    auto g = build_grid(values, std::nullopt, c.config, 0, 0);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().render(), c.message);
  }
  // Both ends of the range 2..254 are accepted.
  EXPECT_TRUE(config_with(2).validate().has_value());
  EXPECT_TRUE(config_with(254).validate().has_value());
}

TEST(BuildGrid, RejectsBadWeights) {
  struct Case {
    std::vector<float> values;
    std::vector<float> weights;
    std::uint8_t max_bin;
    const char* message;
  };
  // All-zero weights pass the per-weight check, since zero is allowed, and fail only once the
  // sampled weights are summed to zero.
  std::vector<float> many(300), zeros(300, 0.0f);
  for (int i = 0; i < 300; ++i) many[i] = static_cast<float>(i);
  const Case cases[] = {
      {{1, 2, 3}, {1, 1}, 254, "shape mismatch: weight len 2 != column len 3"},
      {{1, 2, 3}, {1, -1, 1}, 254, "invalid input: sample weights must be finite and >= 0"},
      {{1, 2, 3}, {1, kNaN, 1}, 254, "invalid input: sample weights must be finite and >= 0"},
      {{1, 2, 3}, {1, kInf, 1}, 254, "invalid input: sample weights must be finite and >= 0"},
      {{1, 2, 3}, {1, -1e-30f, 1}, 254, "invalid input: sample weights must be finite and >= 0"},
      {many, zeros, 254, "invalid input: non-positive total weight in binning subsample"},
  };
  for (const auto& c : cases) {
    auto g = build_grid(c.values, std::span<const float>(c.weights), config_with(c.max_bin), 0, 0);
    ASSERT_FALSE(g.has_value()) << c.message;
    EXPECT_EQ(g.error().render(), c.message);
  }
  // Zero and negative-zero weights are accepted.
  const std::vector<float> values{1, 2, 3}, weights{0.0f, -0.0f, 1.0f};
  // Rows of weight 0 or -0 still supply values for borders: the borders match those of the
  // unweighted column 1, 2, 3.
  auto g = build_grid(values, std::span<const float>(weights), config_with(254), 0, 0);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->borders, (std::vector<float>{1.5f, 2.5f}));
}

// Infinities are not finite, so this column yields no border, yet they are not treated as missing.
TEST(BuildGrid, ColumnWithoutFiniteValuesHasNoBorders) {
  const std::vector<float> values{kNaN, kNaN, kInf, -kInf};
  auto g = build_grid(values, std::nullopt, config_with(254), 0, 0);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->borders.empty());
  EXPECT_EQ(g->n_bins, 2);
  // With no borders, every non-NaN value, including both infinities, goes to the single value bin
  // 1.
  EXPECT_EQ(bin(kNaN, *g).value(), 0);
  EXPECT_EQ(bin(5.0f, *g).value(), 1);
  EXPECT_EQ(bin(-kInf, *g).value(), 1);
}

TEST(BinRule, ValueOnABorderFallsInTheLowerBin) {
  const std::vector<float> values{1, 2, 3, 2, kNaN};
  auto g = build_grid(values, std::nullopt, config_with(254), 0, 0);
  ASSERT_TRUE(g.has_value());
  // The repeated 2 and the NaN add no borders; the borders are the midpoints between the distinct
  // values 1, 2 and 3.
  EXPECT_EQ(g->borders, (std::vector<float>{1.5f, 2.5f}));
  const std::pair<float, int> cases[] = {{kNaN, 0}, {-kInf, 1}, {1.0f, 1}, {1.5f, 1}, {2.0f, 2},
                                         {2.5f, 2}, {2.6f, 3},  {kInf, 3}, {-0.0f, 1}};
  for (const auto& [v, expected] : cases) EXPECT_EQ(bin(v, *g).value(), expected) << v;
}

TEST(BinRule, BranchFreeSearchEqualsLowerBound) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
  // Sizes run from empty through 253, which is the most borders max_bin 254 allows. 7 and 8 sit
  // either side of a power of two.
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 253u}) {
    std::vector<float> borders(n);
    // Borders on a quarter grid, deduplicated so they are strictly ascending; probes on an eighth
    // grid land on them exactly.
    for (auto& b : borders) b = std::round(dist(gen) * 4) / 4;
    std::sort(borders.begin(), borders.end());
    borders.erase(std::unique(borders.begin(), borders.end()), borders.end());
    for (int k = 0; k < 2000; ++k) {
      float v = std::round(dist(gen) * 8) / 8;  // hits borders exactly now and then
      const auto expected = std::lower_bound(borders.begin(), borders.end(), v) - borders.begin();
      ASSERT_EQ(borders_below(borders, v), static_cast<std::size_t>(expected)) << n << " " << v;
    }
  }
}

// Every border must be a column value or the midpoint of two neighbouring
// distinct values.
void expect_borders_from_column(const std::vector<float>& values, const std::vector<float>& borders) {
  // Collects the distinct finite values; the allowed set is these values plus the midpoint of each
  // adjacent pair.
  std::vector<float> distinct;
  for (float v : values) {
    if (std::isfinite(v)) distinct.push_back(v);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::set<float> allowed(distinct.begin(), distinct.end());
  for (std::size_t i = 1; i < distinct.size(); ++i) {
    // The sum is formed in double and rounded to float once, after halving.
    allowed.insert(static_cast<float>((static_cast<double>(distinct[i - 1]) + distinct[i]) * 0.5));
  }
  for (float b : borders) EXPECT_TRUE(allowed.count(b)) << b;
  EXPECT_TRUE(std::is_sorted(borders.begin(), borders.end()));
  // No equal neighbours, so together with is_sorted the borders are strictly ascending.
  EXPECT_EQ(std::adjacent_find(borders.begin(), borders.end()), borders.end());
}

TEST(BuildGrid, ManyDistinctValuesUseAtMostMaxBinMinusOneBorders) {
  std::mt19937 gen(3);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  std::vector<float> values(50000);
  for (auto& v : values) v = dist(gen);
  for (std::uint8_t max_bin : {std::uint8_t{2}, std::uint8_t{16}, std::uint8_t{254}}) {
    // Subsampled (3000 of 50000 pairs) and not.
    for (std::uint32_t subsample : {3000u, 200000u}) {
      const auto cfg = config_with(max_bin, subsample);
      auto a = build_grid(values, std::nullopt, cfg, 11, 4);
      auto b = build_grid(values, std::nullopt, cfg, 11, 4);
      ASSERT_TRUE(a.has_value() && b.has_value());
      // A column of 50000 mostly distinct values always fills the full max_bin - 1 borders, for
      // every max_bin and subsample tried.
      EXPECT_EQ(a->borders.size(), max_bin - 1u);
      // The same seed and feature must give bit-identical borders, subsampled or not.
      EXPECT_EQ(bits_of(a->borders), bits_of(b->borders));
      // A subsample's quantile midpoints are between neighbours of the
      // subsample, not of the column, so only the full sketch is held to it.
      if (subsample > values.size()) {
        expect_borders_from_column(values, a->borders);
      } else {
        EXPECT_TRUE(std::is_sorted(a->borders.begin(), a->borders.end()));
      }
    }
  }
}

// The radix sort of the pairs against a comparison sort on (value, weight)
// under the total order, with ties, both zeros, infinities and weights that
// differ only in a low bit.
TEST(SortPairs, EqualsAComparisonSortOnValueThenWeight) {
  std::mt19937 gen(5);
  const float inf = std::numeric_limits<float>::infinity();
  const std::array<float, 8> specials = {0.0f, -0.0f, inf, -inf, 1.0f, -1.0f, 1e-40f, -3.5f};
  for (bool weighted : {false, true}) {
    std::vector<ValueWeight> pairs;
    for (int i = 0; i < 5000; ++i) {
      // Every third value is a special. The rest are multiples of 1/8 in [-125, 125], so ties are
      // common.
      const float v = i % 3 == 0 ? specials[static_cast<std::size_t>(gen()) % specials.size()]
                                 : std::ldexp(static_cast<float>(static_cast<int>(gen() % 2001) - 1000), -3);
      // Weighted pairs get one ulp above or below an integer 1..4, so equal values often differ
      // only in the weight's last bit.
      const double w = weighted ? std::nextafter(1.0 + static_cast<double>(gen() % 4), 9.0 * (gen() % 2)) : 1.0;
      pairs.push_back({v, w});
    }
    std::vector<ValueWeight> expected = pairs;
    // The reference order: by the value's total order, then by the weight's total order when the
    // keys match.
    std::sort(expected.begin(), expected.end(), [](const ValueWeight& a, const ValueWeight& b) {
      if (total_order_key(a.value) != total_order_key(b.value)) return total_less(a.value, b.value);
      return total_less(a.weight, b.weight);
    });
    // In the unweighted pass every weight is 1.0, so only the value order is tested there.
    sort_pairs(pairs, weighted);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // Bit comparison, so a -0/+0 or weight-ulp swap is caught.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(pairs[i].value), std::bit_cast<std::uint32_t>(expected[i].value)) << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(pairs[i].weight), std::bit_cast<std::uint64_t>(expected[i].weight)) << i;
    }
  }
}

TEST(BuildGrid, SubsampleDependsOnSeedAndFeature) {
  std::vector<float> values(20000);
  // 20000 values; the subsample of 1000 is far smaller, so which rows are drawn decides the
  // borders.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 7919) % 10007) / 7.0f;
  const auto cfg = config_with(64, 1000);
  auto base = build_grid(values, std::nullopt, cfg, 1, 0).value();
  // Changing only the seed, or only the feature index, must change the borders.
  EXPECT_NE(base.borders, build_grid(values, std::nullopt, cfg, 2, 0).value().borders);
  EXPECT_NE(base.borders, build_grid(values, std::nullopt, cfg, 1, 1).value().borders);
}

// A clump of 90% zeros: 0 itself becomes a border, so nothing above 0 shares
// its bin, and the borders the clump leaves free go to the spread values.
TEST(BuildGrid, HeavilyTiedValueEndsItsBin) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  std::vector<float> values(10000, 0.0f);
  for (std::size_t i = 9000; i < values.size(); ++i) values[i] = dist(gen);
  auto g = build_grid(values, std::nullopt, config_with(32), 0, 0);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->borders.size(), 31u);
  // 0 is exactly a border, not just a value near one.
  EXPECT_TRUE(std::binary_search(g->borders.begin(), g->borders.end(), 0.0f));
  // A value on a border falls in the lower bin, so 0's bin ends at 0 and every positive value must
  // land above it.
  const std::uint8_t zero_bin = bin(0.0f, *g).value();
  for (std::size_t i = 9000; i < values.size(); ++i) {
    if (values[i] > 0.0f) {
      ASSERT_GT(bin(values[i], *g).value(), zero_bin) << values[i];
    }
  }
  expect_borders_from_column(values, g->borders);
}

TEST(BuildGrid, PruningKeepsBordersWithEnoughRowsOnBothSides) {
  std::vector<float> values(100);
  for (int i = 0; i < 100; ++i) values[i] = static_cast<float>(i);
  // Quantile borders are 9.5, 19.5, ..., 89.5 with ten rows per bin; with
  // K = 15 every second border survives and the last one (ten rows above)
  // does not.
  auto g = build_grid(values, std::nullopt, config_with(10, 200000, 15), 0, 0);
  ASSERT_TRUE(g.has_value());
  // Tracing the rule: 9.5 would leave 10 rows below it, and so would 29.5 above 19.5, so both go.
  // Each surviving bin then holds 20 rows: 4 borders, and n_bins 4 + 2 = 6.
  EXPECT_EQ(g->borders, (std::vector<float>{19.5f, 39.5f, 59.5f, 79.5f}));
  EXPECT_EQ(g->n_bins, 6);
}

// -0 and +0 are one value: they make one border (the -0 that the total
// order puts first), never two borders that are not strictly ascending.
TEST(BuildGrid, SignedZerosGiveOneBorder) {
  // 25 pairs, max_bin 3: quantile targets 25/3 and 50/3 land on pair 8 (-0)
  // and pair 16 (+0), one border once -0 == +0. Gap filling then splits the
  // one segment [0, 25): target 12.5 reaches position 13, and the nearest
  // value change is at 20 (0 -> 1), so the second border is (0 + 1) / 2.
  std::vector<float> zeros_first(10, -0.0f), plus_first(10, 0.0f);
  // The two columns differ only in which zero comes first; both must give the same border bits.
  zeros_first.insert(zeros_first.end(), 10, 0.0f);
  plus_first.insert(plus_first.end(), 10, -0.0f);
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) {
    zeros_first.push_back(v);
    plus_first.push_back(v);
  }
  // The border must carry the -0 bit pattern, so bits_of is used rather than ==, which would
  // accept +0.
  const std::vector<std::uint32_t> expected = bits_of({-0.0f, 0.5f});
  for (const auto& values : {zeros_first, plus_first}) {
    auto g = build_grid(values, std::nullopt, config_with(3), 0, 0);
    ASSERT_TRUE(g.has_value()) << g.error().render();
    EXPECT_EQ(bits_of(g->borders), expected);
    EXPECT_EQ(g->n_bins, 4);
  }
  // Targets 1, 2, 3 hit C exactly: midpoints (-0 + -0) / 2 = -0,
  // (-0 + 0) / 2 = +0 and (0 + 0) / 2 = +0, which are one border.
  const std::vector<ValueWeight> pairs{{-0.0f, 1.0}, {-0.0f, 1.0}, {0.0f, 1.0}, {0.0f, 1.0}};
  // Calls quantile_borders directly on sorted pairs with max_bin 4.
  EXPECT_EQ(bits_of(quantile_borders(pairs, 4).value()), bits_of({-0.0f}));
}

TEST(QuantileBorders, ExactTargetHitTakesTheMidpoint) {
  const std::vector<ValueWeight> pairs{{1.0f, 1.0}, {2.0f, 1.0}, {3.0f, 1.0}, {4.0f, 1.0}};
  // max_bin 2: target 2 = C[1] exactly, so the border is between 2 and 3.
  EXPECT_EQ(quantile_borders(pairs, 2).value(), (std::vector<float>{2.5f}));
  // max_bin 3: targets 4/3 and 8/3 fall inside, so the borders are values.
  EXPECT_EQ(quantile_borders(pairs, 3).value(), (std::vector<float>{2.0f, 3.0f}));
  // An empty set of pairs has zero total weight and is refused with the same message build_grid
  // gives.
  EXPECT_EQ(quantile_borders({}, 4).error().render(), "invalid input: non-positive total weight in binning subsample");
}

}  // namespace
}  // namespace fq::data
