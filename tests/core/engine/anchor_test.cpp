/*
 * Tests resolve_monotone, reanchor_delta and reanchored_base. resolve_monotone maps keys named "f"
 * plus an axis number to one constraint code per model axis. reanchor_delta finds the intercept
 * shift that makes the weighted predicted total equal the weighted observed total under the
 * identity, log and logit links. reanchored_base adds that shift to a float32 base. Each function
 * is driven by a table of cases, and a refusal is checked by error kind and exact message.
 */
#include "core/engine/anchor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/grow_params.h"

namespace fq::engine {
namespace {

constexpr std::uint8_t kInc = kMonotoneIncreasing;
constexpr std::uint8_t kDec = kMonotoneDecreasing;
constexpr std::uint8_t kNone = kMonotoneNone;
using Dir = MonotoneDirection;

// codes is compared only when error is empty; otherwise the resolver must refuse with exactly that
// message.
struct MonotoneCase {
  const char* name;
  MonotoneMap map;
  std::size_t n_axes;
  std::vector<std::uint8_t> codes;  // expected when `error` is empty
  std::string error;
};

// The map visits keys in sorted order, as the f01/f1 cases rely on. An index with leading zeros or
// a plus sign names the same axis. Anything that is not "f" plus a decimal index fitting in 64
// bits is an unknown name.
TEST(ResolveMonotone, KeysDirectionsAndErrors) {
  const std::vector<MonotoneCase> cases = {
      {"empty map leaves every axis unconstrained", {}, 3, {kNone, kNone, kNone}, ""},
      {"increasing and decreasing", {{"f0", Dir::Increasing}, {"f2", Dir::Decreasing}}, 3, {kInc, kNone, kDec}, ""},
      {"direction none is skipped", {{"f1", Dir::None}}, 2, {kNone, kNone}, ""},
      {"a plus sign addresses the axis", {{"f+2", Dir::Increasing}}, 3, {kNone, kNone, kInc}, ""},
      {"leading zeros", {{"f001", Dir::Decreasing}}, 2, {kNone, kDec}, ""},
      // "f01" sorts before "f1", so "f1" is applied last and wins.
      {"later key overwrites", {{"f1", Dir::Increasing}, {"f01", Dir::Decreasing}}, 2, {kNone, kInc}, ""},
      {"later none does not clear", {{"f01", Dir::Decreasing}, {"f1", Dir::None}}, 2, {kNone, kDec}, ""},
      {"f1 on one axis", {{"f1", Dir::Increasing}}, 1, {}, "monotone feature `f1` is outside 1 model axes"},
      {"outside even when none", {{"f5", Dir::None}}, 2, {}, "monotone feature `f5` is outside 2 model axes"},
      {"x1", {{"x1", Dir::Increasing}}, 2, {}, "unknown monotone feature `x1`; expected default name f{axis}"},
      {"f alone", {{"f", Dir::Increasing}}, 2, {}, "unknown monotone feature `f`; expected default name f{axis}"},
      {"f+", {{"f+", Dir::Increasing}}, 2, {}, "unknown monotone feature `f+`; expected default name f{axis}"},
      {"f-1", {{"f-1", Dir::Increasing}}, 2, {}, "unknown monotone feature `f-1`; expected default name f{axis}"},
      {"f++1", {{"f++1", Dir::Increasing}}, 2, {}, "unknown monotone feature `f++1`; expected default name f{axis}"},
      {"trailing text", {{"f1a", Dir::Increasing}}, 2, {}, "unknown monotone feature `f1a`; expected default name f{axis}"},
      {"capital F", {{"F1", Dir::Increasing}}, 2, {}, "unknown monotone feature `F1`; expected default name f{axis}"},
      {"beyond 64 bits", {{"f18446744073709551616", Dir::Increasing}}, 2, {},
       "unknown monotone feature `f18446744073709551616`; expected default name f{axis}"},
      {"largest 64-bit index is outside", {{"f18446744073709551615", Dir::Increasing}}, 2, {},
       "monotone feature `f18446744073709551615` is outside 2 model axes"},
      // Keys are visited in order: the first bad one is reported.
      {"first bad key in order", {{"g", Dir::Increasing}, {"f9", Dir::Increasing}}, 2, {},
       "monotone feature `f9` is outside 2 model axes"},
  };
  for (const MonotoneCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns one code per axis, n_axes in all, or an error.
    const auto r = resolve_monotone(c.map, c.n_axes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(*r, c.codes);
    } else {
      ASSERT_FALSE(r);
      // Every resolver refusal is InvalidConfig, whether the name is unknown or out of range.
      EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidConfig);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ReanchorDelta, IdentityAndLogClosedForms) {
  // Identity: W = 1 + 2 + 1 = 4, Y = 1*2 + 2*4 + 1*0 = 10,
  // P = 1*1 + 2*3 + 1*1 = 8, delta = (10 - 8) / 4 = 0.5.
  const auto id = reanchor_delta(loss::Link::Identity, {{2.0f, 4.0f, 0.0f}}, {{1.0f, 2.0f, 1.0f}},
                                 {{1.0f, 3.0f, 1.0f}});
  ASSERT_TRUE(id);
  // Exact equality holds because 10, 8, 4 and 0.5 are exact in binary.
  EXPECT_EQ(*id, 0.5);

  // Log: Y = 1*3 + 3*1 = 6, S = 1*e^0 + 3*e^(ln 1) = 4, delta = ln(6 / 4).
  const auto lg = reanchor_delta(loss::Link::Log, {{3.0f, 1.0f}}, {{1.0f, 3.0f}}, {{0.0f, 0.0f}});
  ASSERT_TRUE(lg);
  // Here Y = 6 and S = 4, so the expected shift is ln 1.5.
  EXPECT_DOUBLE_EQ(*lg, std::log(1.5));

  // Raw scores beyond 30 are clamped before the exponential.
  const auto clamped = reanchor_delta(loss::Link::Log, {{1.0f}}, {{1.0f}}, {{100.0f}});
  ASSERT_TRUE(clamped);
  // The raw 100 is clamped to 30, so S = e^30 against Y = 1, and the shift is ln(1 / e^30) = -30.
  EXPECT_DOUBLE_EQ(*clamped, -30.0);
}

// For logit, the shift is found by bisection so that the weighted sum of sigmoid(raw + delta)
// equals the weighted positives.
TEST(ReanchorDelta, LogitBisectionBalancesPositives) {
  const std::vector<float> y = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f};
  const std::vector<float> w = {1.0f, 2.0f, 0.5f, 1.0f, 1.5f};
  const std::vector<float> raw = {0.3f, -1.0f, 2.0f, 0.0f, -0.5f};
  const auto d = reanchor_delta(loss::Link::Logit, y, w, raw);
  ASSERT_TRUE(d);
  double s = 0.0;
  // Recomputes the predicted positives with the returned shift; the target is rows 0 and 3, each
  // of weight 1, so 2.
  for (std::size_t i = 0; i < raw.size(); ++i) s += w[i] / (1.0 + std::exp(-(raw[i] + *d)));
  // A tolerance of 1e-12 shows the bisection runs to near double precision.
  EXPECT_NEAR(s, 2.0, 1e-12);

  // No raw rows: the predicted total never reaches Y, so lo climbs to 60.
  const auto empty = reanchor_delta(loss::Link::Logit, {{1.0f, 0.0f}}, {{1.0f, 1.0f}}, {});
  ASSERT_TRUE(empty);
  // The shift stops at the top of the search bracket rather than failing.
  EXPECT_DOUBLE_EQ(*empty, 60.0);
}

struct ReanchorErrorCase {
  const char* name;
  loss::Link link;
  std::vector<float> y, w, raw;
  std::string error;
};

TEST(ReanchorDelta, Refusals) {
  const float inf = std::numeric_limits<float>::infinity();
  // Observed positives equal to 0 or to the total weight cannot be matched by any finite logit
  // shift, so both logistic cases share this refusal.
  const std::string inside = "logit-link reanchor requires observed positives strictly inside (0, total_weight)";
  // Each case breaks one rule and keeps the rest valid. For example, the zero-predicted-total case
  // passes no raw rows, so the predicted exponential sum is 0.
  const std::vector<ReanchorErrorCase> cases = {
      {"zero total weight", loss::Link::Identity, {1, 2}, {0, 0}, {0, 0},
       "reanchor requires positive finite total weight"},
      {"infinite total weight", loss::Link::Identity, {1, 2}, {inf, 1}, {0, 0},
       "reanchor requires positive finite total weight"},
      {"infinite observed total", loss::Link::Identity, {inf, 2}, {1, 1}, {0, 0},
       "reanchor observed total is not finite"},
      {"log link, zero observed total", loss::Link::Log, {0, 0}, {1, 1}, {0, 0},
       "log-link reanchor requires positive observed total"},
      {"log link, zero predicted total", loss::Link::Log, {1, 1}, {1, 1}, {},
       "log-link reanchor predicted total must be positive and finite"},
      {"logistic all labels 0", loss::Link::Logit, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, inside},
      {"logistic all labels 1", loss::Link::Logit, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, inside},
  };
  for (const ReanchorErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = reanchor_delta(c.link, c.y, c.w, c.raw);
    ASSERT_FALSE(r);
    // Every reanchor refusal is InvalidInput, unlike resolve_monotone's InvalidConfig.
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ReanchoredBase, SumInFloat64AndRangeCheck) {
  // 1 + 2^-24 is a tie that rounds down to 1; the 2^-50 beyond it survives
  // only when the sum is formed in float64, and then 1 + 2^-23 is nearest.
  const auto up = reanchored_base(1.0f, 0x1p-24 + 0x1p-50);
  ASSERT_TRUE(up);
  // 1 + 2^-23 is the next float above 1, reached only because the double sum was slightly past the
  // halfway point.
  EXPECT_EQ(*up, 1.0f + 0x1p-23f);
  const float big = std::numeric_limits<float>::max();
  // Adding float max to itself overflows float32, and a NaN shift gives NaN; both are refused with
  // one message.
  for (const double delta : {static_cast<double>(big), std::numeric_limits<double>::quiet_NaN()}) {
    const auto r = reanchored_base(big, delta);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "reanchored intercept is not representable as f32");
  }
}

}  // namespace
}  // namespace fq::engine
