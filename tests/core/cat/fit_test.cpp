/*
 * Tests fit_cat_encoder, which turns categorical labels, targets, optional weights and optional
 * exposure into a CatEncoder and a per-row training column. It also tests the helpers
 * shrunken_encoding and resolve_smooth. Each test builds a TsConfig with config or auto_config and
 * fits through the local fit wrapper. It then checks the levels with expect_levels, the border
 * grid from border_grid() and lookups through encoding_map(). Base is the weighted target mean,
 * and each level encodes as (sum_wy + base·m) / (sum_w + m). Levels are ordered by encoding and
 * numbered into bins from 1. The error tests compare the rendered messages exactly.
 */
#include "core/cat/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cat/encoding_map.h"

namespace fq::cat {
namespace {

// NaN and infinity feed the error tables below, where the rendered messages print them as "NaN"
// and "inf".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds Fixed smoothing of strength m and a rare-merge threshold min_data, where 0 merges
// nothing. Leakage is leave-one-out unless another scheme is passed. Every other field keeps its
// TsConfig default, so tests change target or target_borders on the returned copy.
TsConfig config(float m, float min_data = 0.0f, LeakageScheme leakage = {LeakageScheme::Kind::LeaveOneOut, 0}) {
  TsConfig c;
  c.leakage = leakage;
  c.smooth = {Smooth::Kind::Fixed, m};
  c.min_data_per_group = min_data;
  return c;
}

// Starts from the fixed config so that the threshold and leakage match, then switches to Auto so
// the fit estimates m from the data; the fitted encoder then stores a Fixed m.
TsConfig auto_config() {
  TsConfig c = config(0.0f);
  c.smooth = {Smooth::Kind::Auto, 0.0f};
  return c;
}

using Floats = std::vector<float>;
using OptFloats = std::optional<std::span<const float>>;

// The spans view the caller's vectors, which outlive the call. The trailing 1, 7 and 2 pass
// through as given: the first test reads 7 back as encoder.raw and 2 as encoder.id. The leakage
// tests fill the first of the three slots with their own seed.
Result<CatFit> fit(const std::vector<std::string>& labels, const Floats& y, const TsConfig& c,
                   const std::optional<Floats>& w = std::nullopt, const std::optional<Floats>& e = std::nullopt) {
  return fit_cat_encoder(labels, y, w ? OptFloats(*w) : std::nullopt, e ? OptFloats(*e) : std::nullopt, 1, 7, 2, c);
}

// Level label -> (encoding, bin, weight, members).
struct Expected {
  std::string label;
  float encoding;
  int bin;
  float weight;
  // Labels folded into this level: a kept label lists only itself, and the rare bucket lists every
  // label merged into it.
  std::vector<std::string> members;
};

void expect_levels(const CatEncoder& e, const std::vector<Expected>& expected) {
  ASSERT_EQ(e.levels.size(), expected.size());
  for (std::size_t l = 0; l < expected.size(); ++l) {
    const CatLevel& got = e.levels[l];
    EXPECT_EQ(got.label, expected[l].label) << l;
    EXPECT_FLOAT_EQ(got.encoding, expected[l].encoding) << expected[l].label;
    EXPECT_EQ(got.bin, expected[l].bin) << expected[l].label;
    EXPECT_FLOAT_EQ(got.weight, expected[l].weight) << expected[l].label;
    EXPECT_EQ(got.members, expected[l].members) << expected[l].label;
  }
}

TEST(CatFit, WorkedExampleWithoutAndWithSmoothing) {
  const std::vector<std::string> labels{"a", "a", "b"};
  const Floats y{1, 3, 10};
  // base = 14 / 3; with m = 0 each level is its own mean, a = 4 / 2 and b = 10.
  auto plain = fit(labels, y, config(0.0f));
  ASSERT_TRUE(plain.has_value()) << plain.error().render();
  EXPECT_FLOAT_EQ(plain->encoder.base, 14.0f / 3.0f);
  expect_levels(plain->encoder, {{"a", 2, 1, 2, {"a"}}, {"b", 10, 2, 1, {"b"}}});
  // raw and id echo the 7 and 2 that fit passes.
  EXPECT_EQ(plain->encoder.raw, 7u);
  EXPECT_EQ(plain->encoder.id, 2);
  // A border sits midway between adjacent distinct encodings: (2 + 10) / 2 = 6. Here and in every
  // grid below, n_bins is one more than the highest level bin.
  auto grid = plain->encoder.border_grid();
  ASSERT_TRUE(grid.has_value()) << grid.error().render();
  EXPECT_EQ(grid->borders, Floats{6});
  EXPECT_EQ(grid->n_bins, 3);

  // m = 3: a = (4 + 14) / (2 + 3) = 3.6, b = (10 + 14) / (1 + 3) = 6, border (3.6 + 6) / 2.
  auto smoothed = fit(labels, y, config(3.0f));
  ASSERT_TRUE(smoothed.has_value()) << smoothed.error().render();
  expect_levels(smoothed->encoder, {{"a", 3.6f, 1, 2, {"a"}}, {"b", 6, 2, 1, {"b"}}});
  // The stored smoothing is the one the encodings were computed with.
  EXPECT_EQ(smoothed->encoder.config.smooth, (Smooth{Smooth::Kind::Fixed, 3.0f}));
  grid = smoothed->encoder.border_grid();
  ASSERT_TRUE(grid.has_value()) << grid.error().render();
  ASSERT_EQ(grid->borders.size(), 1u);
  // (3.6 + 6) / 2 = 4.8.
  EXPECT_FLOAT_EQ(grid->borders[0], 4.8f);
}

TEST(CatFit, RareBucketAndReservedLabel) {
  const std::vector<std::string> labels{"a", "a", "b", "c"};
  const Floats y{1, 3, 10, 20};
  // Totals a = 2 (at the threshold: kept), b = c = 1 (below: merged).
  // Rare = (10 + 20) / 2 = 15; base = 34 / 4. "_" sorts before "a".
  auto f = fit(labels, y, config(0.0f, 2.0f));
  ASSERT_TRUE(f.has_value()) << f.error().render();
  // The rare level's weight, 2, is the sum of its members' weights, and its encoding 15 ranks it
  // after a's 2.
  expect_levels(f->encoder, {{"a", 2, 1, 2, {"a"}}, {"__fen_quill_rare__", 15, 2, 2, {"b", "c"}}});
  auto map = f->encoder.encoding_map();
  ASSERT_TRUE(map.has_value());
  struct Case {
    const char* label;
    float encoding;
  };
  // The merged labels and the reserved label itself all encode as the rare level. "d" was never
  // seen and falls back to base, 34 / 4 = 8.5.
  for (const Case& c : {Case{"a", 2}, Case{"b", 15}, Case{"c", 15}, Case{"__fen_quill_rare__", 15}, Case{"d", 8.5f}}) {
    EXPECT_EQ(map->encode(c.label), c.encoding) << c.label;
  }

  // Without a threshold every label is a level, the reserved one included.
  const std::vector<std::string> reserved{"__fen_quill_rare__", "a", "a"};
  // With threshold 0 the reserved label is an ordinary level of weight 1 that encodes as its own
  // y, 4.
  auto ordinary = fit(reserved, {4, 1, 3}, config(0.0f, 0.0f));
  ASSERT_TRUE(ordinary.has_value()) << ordinary.error().render();
  expect_levels(ordinary->encoder,
                {{"a", 2, 1, 2, {"a"}}, {"__fen_quill_rare__", 4, 2, 1, {"__fen_quill_rare__"}}});
  // The reserved label's own weight of 1 meets threshold 0.5, so nothing would merge it; even so,
  // with a positive threshold the fit refuses the label.
  auto refused = fit(reserved, {4, 1, 3}, config(0.0f, 0.5f));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().render(),
            "invalid input: categorical label `__fen_quill_rare__` is reserved for rare buckets");
}

TEST(CatFit, EmptyStringIsAnOrdinaryLabel) {
  // "" keeps its level (total 2 at threshold 2), "x" is merged; "" sorts first.
  auto f = fit({"", "", "x"}, {1, 3, 10}, config(0.0f, 2.0f));
  ASSERT_TRUE(f.has_value()) << f.error().render();
  expect_levels(f->encoder, {{"", 2, 1, 2, {""}}, {"__fen_quill_rare__", 10, 2, 1, {"x"}}});
  auto map = f->encoder.encoding_map();
  ASSERT_TRUE(map.has_value());
  // "" is found as its own level rather than falling back to base, and "x" reaches the rare
  // encoding through the map.
  EXPECT_EQ(map->encode(""), 2.0f);
  EXPECT_EQ(map->encode("x"), 10.0f);
}

TEST(CatFit, TargetsAndExposure) {
  const std::vector<std::string> labels{"a", "a", "b"};
  // Rate: a = (1 + 3) / (2 + 2) = 1, b = (2 · 10) / (2 · 5) = 2, base = 24 / 14;
  // weights are w · e.
  auto rate = fit(labels, {1, 3, 10}, config(0.0f), Floats{1, 1, 2}, Floats{2, 2, 5});
  ASSERT_TRUE(rate.has_value()) << rate.error().render();
  EXPECT_FLOAT_EQ(rate->encoder.base, 12.0f / 7.0f);
  expect_levels(rate->encoder, {{"a", 1, 1, 4, {"a"}}, {"b", 2, 2, 10, {"b"}}});

  // Log mean ignores the exposure: a = (ln 2 + ln 8) / 2 = 2 ln 2 over w = 2,
  // b = ln 4 = 2 ln 2 too.
  TsConfig log = config(0.0f);
  log.target = CatTarget::LogMean;
  // Exposure is passed but neither the encodings nor the weights use it: the weights are 2 and 1,
  // the row counts. Base = (ln 2 + ln 8 + ln 4) / 3 = 6 ln 2 / 3.
  auto logged = fit(labels, {2, 8, 4}, log, std::nullopt, Floats{2, 8, 100});
  ASSERT_TRUE(logged.has_value()) << logged.error().render();
  const float two_ln2 = static_cast<float>(2.0 * std::log(2.0));
  EXPECT_FLOAT_EQ(logged->encoder.base, two_ln2);
  // Equal encodings share bin 1 although the labels differ.
  expect_levels(logged->encoder, {{"a", two_ln2, 1, 2, {"a"}}, {"b", two_ln2, 1, 1, {"b"}}});
}

// Three equal encodings give one bin, no border, and n_bins 2.
TEST(FisherBins, EqualEncodingsShareOneBin) {
  auto f = fit({"a", "b", "c"}, {5, 5, 5}, config(0.0f));
  ASSERT_TRUE(f.has_value()) << f.error().render();
  expect_levels(f->encoder, {{"a", 5, 1, 1, {"a"}}, {"b", 5, 1, 1, {"b"}}, {"c", 5, 1, 1, {"c"}}});
  auto grid = f->encoder.border_grid();
  ASSERT_TRUE(grid.has_value());
  EXPECT_TRUE(grid->borders.empty());
  EXPECT_EQ(grid->n_bins, 2);
}

TEST(FisherBins, ThreeHundredEncodingsIntoTwoHundredFiftyFourBins) {
  std::vector<std::string> labels;
  Floats y;
  for (int i = 0; i < 300; ++i) {
    // Label order differs from encoding order.
    labels.push_back(std::to_string((i * 7) % 300) + "-" + std::to_string(i));
    y.push_back(static_cast<float>(i));
  }
  // With m = 0 each single-row level encodes as its own y, i.
  auto f = fit(labels, y, config(0.0f));
  ASSERT_TRUE(f.has_value()) << f.error().render();
  const auto& levels = f->encoder.levels;
  ASSERT_EQ(levels.size(), 300u);
  // Encoding i has rank i: bin = floor(254 · rank / 300) + 1.
  struct Case {
    int rank;
    int bin;
  };
  constexpr Case cases[] = {
      {0, 1},      // 0
      {1, 1},      // 254 / 300 = 0.85
      {2, 2},      // 508 / 300 = 1.69
      {3, 3},      // 762 / 300 = 2.54
      {7, 6},      // 1778 / 300 = 5.93
      {150, 128},  // 38100 / 300 = 127
      {298, 253},  // 75692 / 300 = 252.31
      {299, 254},  // 75946 / 300 = 253.15
  };
  for (const Case& c : cases) {
    // The level index equals the encoding, so the levels are ordered by encoding, not by label
    // text.
    EXPECT_EQ(levels[c.rank].encoding, static_cast<float>(c.rank));
    EXPECT_EQ(levels[c.rank].bin, c.bin) << c.rank;
  }
  // 256 slots cover every bin number up to 255, the grid's n_bins.
  std::vector<int> per_bin(256, 0);
  for (std::size_t r = 0; r < levels.size(); ++r) {
    if (r > 0) {
      EXPECT_LE(levels[r - 1].bin, levels[r].bin);
    }
    ++per_bin[levels[r].bin];
  }
  // 300 levels go into 254 bins with none empty and none holding more than two, so 46 bins hold a
  // pair.
  for (int b = 1; b <= 254; ++b) EXPECT_TRUE(per_bin[b] == 1 || per_bin[b] == 2) << b;
  auto grid = f->encoder.border_grid();
  ASSERT_TRUE(grid.has_value()) << grid.error().render();
  EXPECT_EQ(grid->n_bins, 255);
  // Feeding each encoding back through the grid yields the bin the fit stored, so the borders and
  // the bin numbers agree.
  for (const CatLevel& l : levels) EXPECT_EQ(data::bin(l.encoding, *grid).value(), l.bin) << l.label;
}

TEST(FisherBins, NegativeAndPositiveZeroAreOneEncoding) {
  // Rates -1e-30 / 1e30 and 1e-30 / 1e30 round to -0 and +0 in float32.
  auto f = fit({"n", "p", "q"}, {-1e-30f, 1e-30f, 5}, config(0.0f), std::nullopt, Floats{1e30f, 1e30f, 1});
  ASSERT_TRUE(f.has_value()) << f.error().render();
  const auto& levels = f->encoder.levels;
  ASSERT_EQ(levels.size(), 3u);
  // Sorted by the total order (-0 first), binned by float equality.
  EXPECT_EQ(levels[0].label, "n");
  // -0 compares equal to 0, so only signbit tells n from p.
  EXPECT_TRUE(std::signbit(levels[0].encoding) && levels[0].encoding == 0.0f);
  EXPECT_EQ(levels[1].label, "p");
  EXPECT_FALSE(std::signbit(levels[1].encoding));
  EXPECT_EQ(levels[0].bin, 1);
  EXPECT_EQ(levels[1].bin, 1);
  // The single border 2.5 lies between 0 and 5; no border separates the two zeros.
  EXPECT_EQ(levels[2].bin, 2);
  auto grid = f->encoder.border_grid();
  ASSERT_TRUE(grid.has_value()) << grid.error().render();
  EXPECT_EQ(grid->borders, Floats{2.5f});
}

TEST(CatFit, ZeroWeightLevelTakesBaseWhenMIsZero) {
  // b and c carry no weight: merged under threshold 0.5 into a rare level of
  // weight 0, whose encoding is base = (4 + 20) / 4 = 6. a = 2, d = 10.
  const std::vector<std::string> labels{"a", "a", "b", "c", "d", "d"};
  const Floats y{1, 3, 100, 200, 10, 10};
  const Floats w{1, 1, 0, 0, 1, 1};
  // With threshold 0.5, b and c weigh 0 and merge, while a and d weigh 2 and stay. The rare level
  // then has weight 0, and with m = 0 its encoding equals base.
  auto f = fit(labels, y, config(0.0f, 0.5f), w);
  ASSERT_TRUE(f.has_value()) << f.error().render();
  // a = 4 / 2 and d = 20 / 2. In the training column, row 0 sees row 1's 3 and row 1 sees row 0's
  // 1. Rows 2 and 3 have no weighted row beside them and get base 6, and each d row sees the
  // other's 10.
  expect_levels(f->encoder, {{"a", 2, 1, 2, {"a"}}, {"__fen_quill_rare__", 6, 2, 0, {"b", "c"}}, {"d", 10, 3, 2, {"d"}}});
  // Leave-one-out: a's rows see each other; rare and d rows as worked out.
  EXPECT_EQ(f->training, (Floats{3, 1, 6, 6, 10, 10}));

  // Without merging, a single zero-weight label does the same.
  auto single = fit({"a", "a", "z"}, {1, 3, 7}, config(0.0f), Floats{1, 1, 0});
  ASSERT_TRUE(single.has_value()) << single.error().render();
  expect_levels(single->encoder, {{"a", 2, 1, 2, {"a"}}, {"z", 2, 1, 0, {"z"}}});
}

TEST(CatFit, AdjacentFloatEncodingsKeepTheirBins) {
  // Single-row levels encode as their y (m = 0). Between 1 + 2u and its
  // neighbours (u = 2^-23) both midpoints round to 1 + 2u (even mantissa).
  const float u = 0x1p-23f;
  // Three consecutive float32 values just above 1.
  const Floats y{1 + u, 1 + 2 * u, 1 + 3 * u};
  auto f = fit({"a", "b", "c"}, y, config(0.0f));
  ASSERT_TRUE(f.has_value()) << f.error().render();
  auto grid = f->encoder.border_grid();
  ASSERT_TRUE(grid.has_value()) << grid.error().render();
  // The midpoint of 1 + u and 1 + 2u rounds onto 1 + 2u, yet the first border is 1 + u, the lower
  // encoding. The loop below confirms each encoding still bins to its own level, so an encoding
  // equal to a border counts toward the lower bin.
  EXPECT_EQ(grid->borders, (Floats{1 + u, 1 + 2 * u}));
  for (const CatLevel& l : f->encoder.levels) EXPECT_EQ(data::bin(l.encoding, *grid).value(), l.bin) << l.label;
}

TEST(CatFit, ErrorsInCheckOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    Floats y;
    std::optional<Floats> w;
    std::optional<Floats> e;
    TsConfig config;
    std::string message;
  };
  TsConfig kfold1 = config(0.0f, 0.0f, {LeakageScheme::Kind::KFold, 1});
  TsConfig ordered0 = config(0.0f, 0.0f, {LeakageScheme::Kind::Ordered, 0});
  TsConfig borders0 = config(0.0f);
  borders0.target_borders = 0;
  TsConfig log = config(0.0f);
  log.target = CatTarget::LogMean;
  const std::vector<std::string> abc{"a", "b", "c"};
  // Each case breaks exactly one check and passes every check listed before it. The checks run in
  // this order: config, lengths, per-row y and weight, exposure, log-target positivity, the
  // reserved label, and finally the base. Row indices count from 0, and a missing weight prints as
  // 1. "no rows" sums nothing, so its denominator is 0, just as with all-zero weights. LogMean
  // words its denominator error over Σw alone. The "base" case yields 2^100 / 2^-100 = 2^200, past
  // the float32 range, and the message prints that value in full.
  const Case cases[] = {
      {"k", abc, {1, 2, 3}, {}, {}, kfold1, "invalid config: KFold target statistics require k >= 2, got 1"},
      {"n_perms", abc, {1, 2, 3}, {}, {}, ordered0, "invalid config: Ordered target statistics require n_perms > 0"},
      {"borders", abc, {1, 2, 3}, {}, {}, borders0, "invalid config: target_borders must be > 0"},
      {"min_data", abc, {1, 2, 3}, {}, {}, config(0.0f, -1.0f),
       "invalid config: min_data_per_group must be finite and >= 0, got -1"},
      {"m", abc, {1, 2, 3}, {}, {}, config(kNaN), "invalid config: Smooth::Fixed m must be finite and >= 0, got NaN"},
      {"labels", abc, {1, 2}, {}, {}, config(0.0f), "shape mismatch: categorical fit: levels=3, y=2"},
      {"weights", abc, {1, 2, 3}, Floats{1}, {}, config(0.0f), "shape mismatch: categorical fit: y=3, weight=1"},
      {"exposure", abc, {1, 2, 3}, {}, Floats{1, 1, 1, 1}, config(0.0f),
       "shape mismatch: categorical fit: y=3, exposure=4"},
      {"y", abc, {1, kNaN, 3}, {}, {}, config(0.0f), "invalid input: invalid categorical row 1: y=NaN, weight=1"},
      {"w<0", abc, {1, 2, 3}, Floats{1, 1, -0.5f}, {}, config(0.0f),
       "invalid input: invalid categorical row 2: y=3, weight=-0.5"},
      {"w inf", abc, {1, 2, 3}, Floats{kInf, 1, 1}, {}, config(0.0f),
       "invalid input: invalid categorical row 0: y=1, weight=inf"},
      {"e=0", abc, {1, 2, 3}, {}, Floats{1, 1, 0}, config(0.0f),
       "invalid input: categorical exposure[2] must be finite and > 0, got 0"},
      {"e nan", abc, {1, 2, 3}, {}, Floats{kNaN, 1, 1}, config(0.0f),
       "invalid input: categorical exposure[0] must be finite and > 0, got NaN"},
      {"log y=0", abc, {1, 0, 3}, {}, {}, log, "invalid input: cat_target='log_mean' requires y[1] > 0, got 0"},
      {"log y<0", abc, {-2.5f, 1, 3}, {}, {}, log, "invalid input: cat_target='log_mean' requires y[0] > 0, got -2.5"},
      {"reserved", {"__fen_quill_rare__"}, {1}, {}, {}, config(0.0f, 1.0f),
       "invalid input: categorical label `__fen_quill_rare__` is reserved for rare buckets"},
      {"no rows", {}, {}, {}, {}, config(0.0f),
       "invalid input: categorical base rate denominator \u03a3w\u00b7e must be > 0"},
      {"no weight", abc, {1, 2, 3}, Floats{0, 0, 0}, {}, config(0.0f),
       "invalid input: categorical base rate denominator \u03a3w\u00b7e must be > 0"},
      {"log no weight", abc, {1, 2, 3}, Floats{0, 0, 0}, {}, log,
       "invalid input: categorical log-mean denominator \u03a3w must be > 0"},
      // 2^100 per 2^-100 of exposure: a base rate of 2^200.
      {"base", {"a"}, {0x1p100f}, {}, Floats{0x1p-100f}, config(0.0f),
       "invalid input: categorical base target statistic is not representable as f32: 16069380442589903" +
           std::string(44, '0')},
  };
  // ASSERT_FALSE stops at a case that unexpectedly succeeds, before error() is read from a value.
  for (const Case& c : cases) {
    auto f = fit(c.labels, c.y, c.config, c.w, c.e);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().render(), c.message) << c.name;
  }
}

TEST(ShrunkenEncoding, ValuesAndErrors) {
  const Smooth m0{Smooth::Kind::Fixed, 0.0f};
  const Smooth m3{Smooth::Kind::Fixed, 3.0f};
  // (sum_wy + base · m) / (sum_w + m).
  EXPECT_EQ(shrunken_encoding(m0, 4, 2, 9).value(), 2.0f);
  EXPECT_EQ(shrunken_encoding(m3, 4, 2, 2).value(), 2.0f);  // (4 + 6) / 5
  // With no weight and m = 3, (0 + 3 · -1.5) / 3 returns base itself.
  EXPECT_EQ(shrunken_encoding(m3, 0, 0, -1.5f).value(), -1.5f);
  EXPECT_EQ(shrunken_encoding(m3, 9, 1, 1).value(), 3.0f);  // (9 + 3) / 4

  struct Case {
    Smooth smooth;
    double sum_wy;
    double sum_w;
    float base;
    const char* message;
  };
  // huge · huge overflows double to inf, giving an infinite sum_w.
  const double huge = 1e300;
  // Negative or non-finite inputs and bad smoothing are each refused. Auto is refused here because
  // this function has no rows to estimate from. sum_w + m = 0 has its own message. 1e300 / 1 and 1
  // / 1e-300 are finite doubles, but they overflow float32.
  const Case cases[] = {
      {m0, std::nan(""), 1, 0, "invalid input: invalid categorical shrinkage inputs: sum_wy=NaN, sum_w=1, base=0"},
      {m0, 1, -1, 0, "invalid input: invalid categorical shrinkage inputs: sum_wy=1, sum_w=-1, base=0"},
      {m0, 1, huge * huge, 0, "invalid input: invalid categorical shrinkage inputs: sum_wy=1, sum_w=inf, base=0"},
      {m0, 1, 1, -kInf, "invalid input: invalid categorical shrinkage inputs: sum_wy=1, sum_w=1, base=-inf"},
      {{Smooth::Kind::Auto, 0}, 1, 1, 0,
       "invalid config: Smooth::Auto requires the full encoder-fit variance estimator"},
      {{Smooth::Kind::Fixed, -1}, 1, 1, 0, "invalid config: Smooth::Fixed m must be finite and >= 0, got -1"},
      {{Smooth::Kind::Fixed, kInf}, 1, 1, 0, "invalid config: Smooth::Fixed m must be finite and >= 0, got inf"},
      {m0, 1, 0, 0, "invalid input: categorical shrinkage denominator sum_w + m must be > 0"},
      {m0, huge, 1, 0, "invalid input: categorical shrinkage output is not finite"},
      {m0, 1, 1e-300, 0, "invalid input: categorical shrinkage output is not finite"},
  };
  for (const Case& c : cases) {
    auto v = shrunken_encoding(c.smooth, c.sum_wy, c.sum_w, c.base);
    ASSERT_FALSE(v.has_value()) << c.message;
    EXPECT_EQ(v.error().render(), c.message);
  }
}

TEST(ResolveSmooth, EstimatesFromSpreads) {
  const Smooth automatic{Smooth::Kind::Auto, 0.0f};
  struct Case {
    const char* name;
    std::vector<std::string_view> levels;
    // A RowPair is (a, b) = (w·y, w), as the "weighted" case's {2, 2} for y = 1 at w = 2 shows.
    std::vector<RowPair> pairs;
    float base;
    float m;
  };
  // m = within / between. Both are weighted spreads over the total weight W: between measures
  // level means around base, and within measures row means a / b around their level's mean.
  const Case cases[] = {
      // Means a = 2, b = 7 around base 4.5, W = 4: between = (2 · 2.5² + 2 · 2.5²) / 4
      // = 6.25; within = (1 + 1 + 4 + 4) / 4 = 2.5; m = 2.5 / 6.25.
      {"ratio", {"a", "a", "b", "b"}, {{1, 1}, {3, 1}, {5, 1}, {9, 1}}, 4.5f, 0.4f},
      // Weights enter both spreads: a = (2 + 4) / 3 = 2 over rows of means 1 (w 2)
      // and 4; b = 8 from one row and one of weight 0, which within leaves out.
      // between = (3 · 3² + 1 · 3²) / 4 = 9, within = (2 · 1² + 0 + 1 · 2²) / 4 = 1.5.
      {"weighted", {"a", "b", "a", "b"}, {{2, 2}, {8, 1}, {4, 1}, {0, 0}}, 5.0f, static_cast<float>(1.5 / 9.0)},
      {"flat", {"a", "b"}, {{5, 1}, {5, 1}}, 5.0f, 0.0f},
      {"within only", {"a", "a", "b", "b"}, {{1, 1}, {3, 1}, {1, 1}, {3, 1}}, 2.0f, 1e6f},
      // between = (2 · 0.5e-4² + 2 · 0.5e-4²) / 4 = 2.5e-9 > 1e-12; within = 1:
      // 4e8 is capped.
      {"capped", {"a", "a", "b", "b"}, {{1, 1}, {3, 1}, {1.0001, 1}, {3.0001, 1}}, 2.00005f, 1e6f},
  };
  for (const Case& c : cases) {
    auto s = resolve_smooth(c.levels, c.pairs, automatic, c.base);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().render();
    // Auto always comes back as Fixed, carrying the estimate.
    EXPECT_EQ(s->kind, Smooth::Kind::Fixed) << c.name;
    EXPECT_FLOAT_EQ(s->m, c.m) << c.name;
  }
  const Smooth fixed{Smooth::Kind::Fixed, 2.5f};
  // A Fixed input is returned unchanged, whatever the data.
  EXPECT_EQ(resolve_smooth(cases[0].levels, cases[0].pairs, fixed, 4.5f).value(), fixed);
}

TEST(ResolveSmooth, Errors) {
  const Smooth automatic{Smooth::Kind::Auto, 0.0f};
  const std::vector<std::string_view> one{"a"};
  struct Case {
    std::vector<RowPair> pairs;
    const char* message;
  };
  const Case cases[] = {
      {{{0, 0}}, "invalid input: Smooth::Auto requires positive categorical weight"},
      // A level mean of 1e310 overflows: the spreads are inf and NaN.
      {{{1e300, 1e-10}}, "invalid input: Smooth::Auto produced a non-finite shrinkage strength"},
      {{{1, 1}, {1, 1}}, "shape mismatch: categorical rows: levels=1, pairs=2"},
  };
  for (const Case& c : cases) {
    auto s = resolve_smooth(one, c.pairs, automatic, 0.0f);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error().render(), c.message);
  }
}

TEST(CatFit, AutoSmoothingIsStoredAsFixed) {
  // The "ratio" case of ResolveSmooth through a fit: m = 0.4, so
  // a = (4 + 4.5 · 0.4) / 2.4 and b = (14 + 1.8) / 2.4.
  auto f = fit({"a", "a", "b", "b"}, {1, 3, 5, 9}, auto_config());
  ASSERT_TRUE(f.has_value()) << f.error().render();
  // The estimate is stored as a Fixed m, so later encodings do not re-estimate it.
  EXPECT_EQ(f->encoder.config.smooth, (Smooth{Smooth::Kind::Fixed, 0.4f}));
  expect_levels(f->encoder, {{"a", 5.8f / 2.4f, 1, 2, {"a"}}, {"b", 15.8f / 2.4f, 2, 2, {"b"}}});
}

}  // namespace
}  // namespace fq::cat
