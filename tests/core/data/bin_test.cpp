#include "core/data/bin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/data/exposure.h"
#include "core/parallel.h"
#include "tests/core/threads.h"

namespace fq::data {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(BinColumns, RejectsBadShapesInOrder) {
  const std::vector<float> a{1, 2, 3}, b{1, 2, 3, 4}, w2{1, 1};
  const std::vector<std::span<const float>> unequal{a, b}, equal{a, a};
  BinConfig bad;
  bad.max_bin = 255;
  EXPECT_EQ(bin_columns(unequal, std::nullopt, bad, 0).error().render(),
            "invalid config: max_bin must be <= 254, got 255");
  EXPECT_EQ(bin_columns(unequal, std::nullopt, BinConfig{}, 0).error().render(),
            "shape mismatch: feature columns have unequal lengths");
  EXPECT_EQ(bin_columns(equal, std::span<const float>(w2), BinConfig{}, 0).error().render(),
            "shape mismatch: weight len 2 != n_rows 3");
}

TEST(BinColumns, NoColumnsGiveAnEmptyMatrix) {
  auto m = bin_columns({}, std::nullopt, BinConfig{}, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->n_rows, 0u);
  EXPECT_TRUE(m->data.empty());
  EXPECT_TRUE(validate_binned_matrix(*m).has_value());
}

TEST(BinColumns, AxisJIsColumnJAndIdenticalForAnyThreadCount) {
  std::mt19937 gen(9);
  std::normal_distribution<float> dist;
  std::vector<std::vector<float>> cols(5, std::vector<float>(30000));
  for (auto& c : cols) {
    for (auto& v : c) v = dist(gen);
    c[17] = kNaN;
  }
  std::vector<std::span<const float>> spans(cols.begin(), cols.end());
  BinConfig cfg;
  cfg.max_bin = 64;
  cfg.subsample_for_binning = 5000;
  std::optional<BinnedMatrix> reference;
  for (int t : {1, 2, 7}) {
    const auto guard = fq::testing::exactly_threads(t);
    auto m = bin_columns(spans, std::nullopt, cfg, 42);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(validate_binned_matrix(*m).has_value());
    if (!reference) {
      reference = std::move(*m);
      continue;
    }
    EXPECT_EQ(m->data, reference->data);
    EXPECT_EQ(m->grids, reference->grids);
  }
  ASSERT_EQ(reference->n_rows, 30000u);
  for (std::size_t j = 0; j < cols.size(); ++j) {
    EXPECT_EQ(reference->provenance[j], (AxisProvenance{static_cast<FeatureId>(j), AxisKind::numeric()}));
    EXPECT_EQ(reference->data[j][17], 0);
  }
}

// Each axis is its own column under its own grid; grids and codes by hand.
TEST(BinColumns, SmallColumnsBinnedByHand) {
  const std::vector<float> a{1, 2, 3}, b{10, kNaN, -10}, c{7, 7, 7};
  const std::vector<std::span<const float>> columns{a, b, c};
  auto m = bin_columns(columns, std::nullopt, BinConfig{}, 0);
  ASSERT_TRUE(m.has_value()) << m.error().render();
  EXPECT_EQ(m->n_rows, 3u);
  // {1, 2, 3}: midpoints 1.5 and 2.5. {10, -10}: midpoint 0, NaN to bin 0.
  // One distinct value: no border, everything in bin 1.
  const std::vector<BorderGrid> grids{BorderGrid{{1.5f, 2.5f}, 4, 0}, BorderGrid{{0.0f}, 3, 0}, BorderGrid{{}, 2, 0}};
  const std::vector<std::vector<std::uint8_t>> codes{{1, 2, 3}, {2, 0, 1}, {1, 1, 1}};
  EXPECT_EQ(m->grids, grids);
  EXPECT_EQ(m->data, codes);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(m->provenance[j], (AxisProvenance{static_cast<FeatureId>(j), AxisKind::numeric()}));
  }
  EXPECT_TRUE(validate_binned_matrix(*m).has_value());
}

// The column's position is the feature number of its subsample: the
// independently computed "subsampled" grid (seed 7, feature 3) is the grid of
// that column at position 3.
TEST(BinColumns, PositionSeedsTheSubsample) {
  std::ifstream in(std::string(FQ_TEST_DATA_DIR) + "/grids.json");
  ASSERT_TRUE(in.good());
  const auto doc = nlohmann::json::parse(in);
  const auto it = std::find_if(doc["cases"].begin(), doc["cases"].end(),
                               [](const auto& c) { return c["name"] == "subsampled"; });
  ASSERT_NE(it, doc["cases"].end());
  const auto& c = *it;
  ASSERT_EQ(c["feature"].get<int>(), 3);
  std::vector<float> values, borders;
  for (const auto& v : c["values"]) values.push_back(v.is_null() ? kNaN : static_cast<float>(v.get<double>()));
  for (const auto& v : c["borders"]) borders.push_back(static_cast<float>(v.get<double>()));
  BinConfig cfg;
  cfg.max_bin = c["max_bin"].get<std::uint8_t>();
  cfg.subsample_for_binning = c["subsample_for_binning"].get<std::uint32_t>();
  const std::vector<std::span<const float>> columns(4, std::span<const float>(values));
  auto m = bin_columns(columns, std::nullopt, cfg, c["seed"].get<std::uint64_t>());
  ASSERT_TRUE(m.has_value()) << m.error().render();
  EXPECT_EQ(m->grids[3].borders, borders);
  for (std::size_t r = 0; r < values.size(); ++r) {
    const auto below = std::count_if(borders.begin(), borders.end(), [&](float b) { return b < values[r]; });
    const std::uint8_t expected = std::isnan(values[r]) ? 0 : static_cast<std::uint8_t>(1 + below);
    ASSERT_EQ(m->data[3][r], expected) << r;
  }
}

// A column of -0 and +0 once made a grid with borders -0 and +0, which the
// matrix check then refused as not strictly ascending.
TEST(BinColumns, SignedZerosBinAndValidate) {
  std::vector<float> column(10, -0.0f);
  column.insert(column.end(), 10, 0.0f);
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) column.push_back(v);
  BinConfig cfg;
  cfg.max_bin = 3;
  const std::vector<std::span<const float>> columns{column};
  auto m = bin_columns(columns, std::nullopt, cfg, 0);
  ASSERT_TRUE(m.has_value()) << m.error().render();
  ASSERT_TRUE(validate_binned_matrix(*m).has_value()) << validate_binned_matrix(*m).error().render();
  // Borders -0 and 0.5: both zeros are at most -0 (bin 1), 1..5 above both.
  ASSERT_EQ(m->grids[0].borders.size(), 2u);
  EXPECT_TRUE(std::signbit(m->grids[0].borders[0]));
  EXPECT_EQ(m->grids[0].borders[1], 0.5f);
  std::vector<std::uint8_t> expected(20, 1);
  expected.insert(expected.end(), 5, 3);
  EXPECT_EQ(m->data[0], expected);
}

// A valid grid has at most 253 borders; with 255 a value above them all
// would need bin 256, which the single-value and column forms both refuse.
// The block search against a plain count, for every grid size the fast path
// takes and for values on, between and beyond the borders, both zeros, the
// infinities and NaN, in runs that end inside and on a block.
TEST(BinValues, EqualsAPlainCountOfBordersBelow) {
  std::mt19937 rng(3);
  std::normal_distribution<float> draw(0.0f, 10.0f);
  const float inf = std::numeric_limits<float>::infinity();
  // Random grids, evenly spaced ones (a border or two per bucket of the
  // table long columns use), and grids crowded into a sliver of their range
  // beside one far border (too many per bucket for the table).
  enum class Kind { Random, Even, Crowded };
  struct GridCase {
    std::size_t n_borders;
    Kind kind;
  };
  std::vector<GridCase> grids;
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 15u, 16u, 17u, 100u, 127u, 128u, 253u, 254u}) {
    grids.push_back({n, Kind::Random});
  }
  for (std::size_t n : {1u, 2u, 40u, 253u, 254u}) grids.push_back({n, Kind::Even});
  for (std::size_t n : {6u, 60u, 253u}) grids.push_back({n, Kind::Crowded});
  for (const auto [n_borders, kind] : grids) {
    std::vector<float> borders;
    while (borders.size() < n_borders) {
      if (kind == Kind::Even) {
        // Signed, both sides of zero, spaced evenly within [-2, -1) and [1, 2).
        const float step = static_cast<float>(borders.size() / 2 + 1) / 256.0f;
        borders.push_back(borders.size() % 2 == 0 ? 1.0f + step : -1.0f - step);
      } else {
        borders.push_back(kind == Kind::Crowded && borders.size() + 1 < n_borders ? 1.0f + draw(rng) * 1e-6f
                                                                                    : draw(rng));
      }
      std::sort(borders.begin(), borders.end());
      borders.erase(std::unique(borders.begin(), borders.end()), borders.end());
    }
    if (n_borders > 0 && kind == Kind::Random) borders[n_borders / 2] = 0.0f;
    if (kind == Kind::Crowded) borders.back() = 1e30f;
    std::sort(borders.begin(), borders.end());
    borders.erase(std::unique(borders.begin(), borders.end()), borders.end());
    BorderGrid grid{borders, static_cast<std::uint16_t>(borders.size() + 2), 0};
    std::vector<float> values = {std::nanf(""), -inf, inf, 0.0f, -0.0f};
    for (float b : borders) values.insert(values.end(), {b, std::nextafter(b, -inf), std::nextafter(b, inf)});
    while (values.size() % 16 != 5) values.push_back(draw(rng));
    // Long columns are binned through a table of the borders, short ones by
    // searches: the same values both ways, in runs that end inside and on a
    // block of 16.
    std::vector<float> long_values;
    while (long_values.size() < 70000) long_values.insert(long_values.end(), values.begin(), values.end());
    for (const std::vector<float>* column : {&values, &long_values}) {
      for (std::size_t n : {column->size(), column->size() - 5}) {
        const auto part = std::span<const float>(*column).first(n);
        Result<std::vector<std::uint8_t>> codes = bin_values(part, grid);
        ASSERT_TRUE(codes.has_value());
        for (std::size_t r = 0; r < n; ++r) {
          const float v = part[r];
          const auto below = std::count_if(borders.begin(), borders.end(), [v](float b) { return b < v; });
          const int expected = std::isnan(v) ? 0 : 1 + static_cast<int>(below);
          ASSERT_EQ((*codes)[r], expected) << n_borders << " borders, kind " << static_cast<int>(kind) << ", value " << v;
        }
      }
    }
  }
}

TEST(BinValues, BinAboveU8IsAnInternalError) {
  BorderGrid wide;
  for (int k = 0; k < 255; ++k) wide.borders.push_back(static_cast<float>(k));
  wide.n_bins = 257;
  const char* kText = "internal bug: bin index exceeded u8 (borders.len() > 253?)";
  struct Case {
    float value;
    int bin;  // -1: the internal error
  };
  const Case cases[] = {{1000.0f, -1}, {kInf, -1}, {254.5f, -1}, {253.5f, 255}, {-1.0f, 1}, {kNaN, 0}};
  for (const Case& c : cases) {
    auto one = bin(c.value, wide);
    auto column = bin_values(std::vector<float>{2.0f, c.value}, wide);
    if (c.bin < 0) {
      ASSERT_FALSE(one.has_value()) << c.value;
      EXPECT_EQ(one.error().render(), kText);
      ASSERT_FALSE(column.has_value()) << c.value;
      EXPECT_EQ(column.error().render(), kText);
    } else {
      EXPECT_EQ(one.value(), c.bin) << c.value;
      EXPECT_EQ(column.value(), (std::vector<std::uint8_t>{3, static_cast<std::uint8_t>(c.bin)})) << c.value;
    }
  }
}

// A small valid matrix, then one broken invariant per case, each reported
// with its own text; cases that break two invariants show the order.
TEST(ValidateBinnedMatrix, ReportsEachInvariantInOrder) {
  auto valid = [] {
    BinnedMatrix m;
    m.n_rows = 3;
    m.data = {{0, 1, 2}, {0, 0, 0}};
    m.grids = {BorderGrid{{0.5f}, 3, 0}, BorderGrid{{}, 1, 0}};
    m.provenance = {{0, AxisKind::numeric()}, {1, AxisKind::numeric()}};
    return m;
  };
  ASSERT_TRUE(validate_binned_matrix(valid()).has_value());
  struct Case {
    std::function<void(BinnedMatrix&)> breaks;
    const char* message;
  };
  const Case cases[] = {
      {[](auto& m) { m.grids.pop_back(); m.provenance.pop_back(); },
       "shape mismatch: BinnedMatrix grids len 1 != data len 2"},
      {[](auto& m) { m.provenance.pop_back(); }, "shape mismatch: BinnedMatrix provenance len 1 != data len 2"},
      {[](auto& m) { m.data[1].push_back(0); m.grids[1].missing_bin = 1; },
       "shape mismatch: BinnedMatrix column 1 len 4 != n_rows 3"},
      {[](auto& m) { m.grids[0].missing_bin = 2; }, "invalid input: BinnedMatrix grid 0 missing_bin must be 0, got 2"},
      {[](auto& m) { m.grids[1].n_bins = 0; }, "invalid input: BinnedMatrix grid 1 n_bins must be in 1..=255, got 0"},
      {[](auto& m) { m.grids[1].n_bins = 256; }, "invalid input: BinnedMatrix grid 1 n_bins must be in 1..=255, got 256"},
      {[](auto& m) { m.grids[1].borders = {1.0f}; }, "invalid input: BinnedMatrix grid 1 has n_bins=1 but 1 borders"},
      {[](auto& m) { m.grids[0].n_bins = 4; }, "invalid input: BinnedMatrix grid 0 n_bins 4 != borders.len()+2 (3)"},
      {[](auto& m) { m.grids[0].borders = {0.5f, kInf}; m.grids[0].n_bins = 4; },
       "invalid input: BinnedMatrix grid 0 border 1 must be finite"},
      {[](auto& m) { m.grids[0].borders = {kNaN, 0.5f}; m.grids[0].n_bins = 4; },
       "invalid input: BinnedMatrix grid 0 border 0 must be finite"},
      {[](auto& m) { m.grids[0].borders = {0.5f, 0.5f}; m.grids[0].n_bins = 4; },
       "invalid input: BinnedMatrix grid 0 borders must be strictly ascending"},
      {[](auto& m) { m.data[0] = {0, 3, 5}; }, "invalid input: BinnedMatrix column 0 row 1 bin 3 outside grid n_bins 3"},
      {[](auto& m) { m.data[1][2] = 1; }, "invalid input: BinnedMatrix column 1 row 2 bin 1 outside grid n_bins 1"},
  };
  for (const auto& c : cases) {
    BinnedMatrix m = valid();
    c.breaks(m);
    auto s = validate_binned_matrix(m);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error().render(), c.message);
  }
}

TEST(ComputeOffset, LogOfPositiveFiniteExposure) {
  // Natural logs rounded to float32, written out by hand.
  const std::vector<float> exposure{1.0f, 0.5f, 2.0f, 10.0f, 0.0027f};
  const std::vector<float> expected{0.0f, -0.6931472f, 0.6931472f, 2.3025851f, -5.9145036f};
  auto off = compute_offset(exposure, exposure.size());
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, expected);
  EXPECT_EQ(compute_offset(exposure, 3).error().render(), "shape mismatch: exposure len 5 != n_rows 3");
  for (float bad : {0.0f, -0.0f, -1.0f, kInf, -kInf, kNaN}) {
    const std::vector<float> e{1.0f, bad};
    EXPECT_EQ(compute_offset(e, 2).error().render(), "invalid input: exposure entries must be finite and > 0") << bad;
  }
}

}  // namespace
}  // namespace fq::data
