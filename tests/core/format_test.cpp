#include "core/format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace fq::fmt {
namespace {

TEST(FormatFloat, PlainShortestForms) {
  const std::pair<float, const char*> f32_cases[] = {
      {1.0f, "1"},
      {0.05f, "0.05"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {0.0000001f, "0.0000001"},
      {1e20f, "100000000000000000000"},
      {1.5f, "1.5"},
      {-2.25f, "-2.25"},
      {0.1f, "0.1"},
      {123456.0f, "123456"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : f32_cases) EXPECT_EQ(f32(v), text) << text;

  const std::pair<double, const char*> f64_cases[] = {
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {-1e-7, "-0.0000001"},
      {std::log(3.0), "1.0986122886681098"},
      {5.0, "5"},
  };
  for (const auto& [v, text] : f64_cases) EXPECT_EQ(f64(v), text) << text;
}

// Whole numbers take the integer's digits below 2^24 (float32) and 2^53
// (float64); above, the shortest digits and zeros. Expected texts from
// NumPy's format_float_positional(unique=True).
TEST(FormatFloat, WholeNumbersAroundTheExactLimits) {
  const std::pair<float, const char*> f32_cases[] = {
      {16777215.0f, "16777215"},       {16777217.0f, "16777216"},
      {16777218.0f, "16777218"},       {50331648.0f, "50331650"},
      {-123.0f, "-123"},               {1152921504606846976.0f, "1152921500000000000"},
  };
  for (const auto& [v, text] : f32_cases) EXPECT_EQ(f32(v), text) << text;
  const std::pair<double, const char*> f64_cases[] = {
      {9007199254740991.0, "9007199254740991"},  {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},  {1152921504606846976.0, "1152921504606847000"},
      {-1e15, "-1000000000000000"},              {-0.0, "-0"},
  };
  for (const auto& [v, text] : f64_cases) EXPECT_EQ(f64(v), text) << text;
  // write_float in a buffer of kMaxFloatText bytes: the longest text, of the
  // smallest negative double, and a whole number keeping its point.
  char buf[kMaxFloatText];
  const double smallest = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(std::string(buf, write_float(buf, -smallest, Point::Keep)), "-0." + std::string(323, '0') + "5");
  EXPECT_EQ(std::string(buf, write_float(buf, 12.0f, Point::Keep)), "12.0");
}

TEST(FormatFloat, KeepPointForDocuments) {
  EXPECT_EQ(f32(1.0f, Point::Keep), "1.0");
  EXPECT_EQ(f64(-0.0, Point::Keep), "-0.0");
  EXPECT_EQ(f64(1e20, Point::Keep), "100000000000000000000.0");
  EXPECT_EQ(f32(0.5f, Point::Keep), "0.5");
  EXPECT_EQ(f64(std::numeric_limits<double>::quiet_NaN(), Point::Keep), "NaN");
}

// The fewest significant digits that read back to v, found with printf.
template <class F>
std::size_t shortest_digits(F v) {
  for (int p = 1; p <= 17; ++p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, static_cast<double>(v));
    F back{};
    std::from_chars(buf, buf + std::strlen(buf), back);
    if (back == v) return static_cast<std::size_t>(p);
  }
  return 17;
}

// A float must read back to the same bits, with no exponent, and with the
// fewest significant digits that do so.
template <class F, class Bits>
void expect_round_trip(F v) {
  const std::string s = std::is_same_v<F, float> ? f32(static_cast<float>(v)) : f64(static_cast<double>(v));
  ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
  F back{};
  auto res = std::from_chars(s.data(), s.data() + s.size(), back);
  ASSERT_EQ(res.ec, std::errc()) << s;
  ASSERT_EQ(res.ptr, s.data() + s.size()) << s;
  EXPECT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(v)) << s;
  std::string digits;
  for (char c : s) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const auto first = digits.find_first_not_of('0');
  const auto last = digits.find_last_not_of('0');
  const std::size_t sig = first == std::string::npos ? 1 : last - first + 1;
  EXPECT_EQ(sig, shortest_digits(v)) << s;
}

TEST(FormatFloat, RandomValuesRoundTrip) {
  std::mt19937_64 gen(12345);
  for (int i = 0; i < 20000; ++i) {
    const auto b32 = static_cast<std::uint32_t>(gen());
    const float f = std::bit_cast<float>(b32);
    if (std::isfinite(f)) expect_round_trip<float, std::uint32_t>(f);
    const std::uint64_t b64 = gen();
    const double d = std::bit_cast<double>(b64);
    // Keep doubles to a modest exponent range so the plain text stays short.
    if (std::isfinite(d) && (d == 0.0 || std::fabs(std::log10(std::fabs(d))) < 40)) {
      expect_round_trip<double, std::uint64_t>(d);
    }
    // Whole numbers of every size up to 2^64.
    const double whole = std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 64) - 52);
    expect_round_trip<double, std::uint64_t>(std::trunc(whole));
    expect_round_trip<float, std::uint32_t>(std::trunc(static_cast<float>(whole)));
  }
}

// The text a float must get, from std::to_chars' shortest scientific form
// alone: its digits with the point moved by the exponent, zeros filled in,
// ".0" on a whole number when the point is kept.
template <class F>
std::string placed_scientific(F v, Point point) {
  char buf[64];
  const std::string sci(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string sign;
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  const int before = exponent + 1;  // digits before the point
  const int n = static_cast<int>(digits.size());
  if (before <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-before), '0') + digits;
  if (before < n) return sign + digits.substr(0, before) + "." + digits.substr(before);
  return sign + digits + std::string(static_cast<std::size_t>(before - n), '0') + (point == Point::Keep ? ".0" : "");
}

template <class F>
void expect_placed(F v) {
  if (!std::isfinite(v)) return;
  char buf[kMaxFloatText];
  for (Point point : {Point::Trim, Point::Keep})
    ASSERT_EQ(std::string(buf, write_float(buf, v, point)), placed_scientific(v, point))
        << std::hexfloat << v << " " << static_cast<int>(point);
}

// Byte for byte what the scientific form gives, on every kind of value:
// random bit patterns (subnormals and every exponent), whole numbers of every
// size, powers of ten and their neighbours, and values near the magnitudes
// where to_chars' plain form turns from fixed to scientific.
TEST(FormatFloat, SameTextAsTheScientificForm) {
  std::mt19937_64 gen(20261213);
  for (int i = 0; i < 30000; ++i) {
    const double d = std::bit_cast<double>(gen());
    if (std::isfinite(d)) expect_placed(d);
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
    if (std::isfinite(f)) expect_placed(f);
    // Subnormals, and values of a modest magnitude like a table's.
    expect_placed(std::bit_cast<double>(gen() >> 12));
    expect_placed(std::bit_cast<float>(static_cast<std::uint32_t>(gen() >> 41)));
    const double modest = std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 80) - 100);
    expect_placed(gen() % 2 ? modest : -modest);
    expect_placed(static_cast<float>(modest));
    const double whole = std::trunc(std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 80) - 52));
    expect_placed(whole);
    expect_placed(std::trunc(static_cast<float>(whole)));
  }
  for (int k = -330; k <= 310; ++k) {
    char text[16];
    std::snprintf(text, sizeof text, "1e%d", k);
    double d = 0;
    std::from_chars(text, text + std::strlen(text), d);
    for (double x : {d, std::nextafter(d, 0.0), std::nextafter(d, 1e308), 1.5 * d, 9.999999999999999 * d}) {
      expect_placed(x);
      expect_placed(-x);
    }
    float f = 0;
    std::from_chars(text, text + std::strlen(text), f);
    for (float x : {f, std::nextafter(f, 0.0f), std::nextafter(f, 3e38f), 1.5f * f}) expect_placed(x);
  }
  for (double d : {0.0, -0.0, 1.0, 0.5, 123456789012345678.0, 9007199254740993.0, 1e23, 5e-324, 1.7976931348623157e308})
    expect_placed(d);
}

TEST(FormatText, QuotedAndIdentifierForms) {
  EXPECT_EQ(quoted("abc"), "\"abc\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("line\nnext\ttab\r"), "\"line\\nnext\\ttab\\r\"");
  EXPECT_EQ(quoted(std::string_view("\x01\x1f", 2)), "\"\\u{1}\\u{1f}\"");
  EXPECT_EQ(quoted("caf\u00e9"), "\"caf\u00e9\"");
  EXPECT_EQ(feature_id(3), "FeatureId(3)");
  EXPECT_EQ(ts_encoding_id(0), "TsEncodingId(0)");
}

TEST(FormatText, CatWritesEachWidthAsItself) {
  const std::uint8_t max_bin = 255;
  EXPECT_EQ(cat("max_bin must be <= 254, got ", max_bin), "max_bin must be <= 254, got 255");
  EXPECT_EQ(cat("v=", 0.7f, " w=", static_cast<double>(0.7f)), "v=0.7 w=0.699999988079071");
  EXPECT_EQ(cat(std::int64_t{-5}, " ", std::uint64_t{18446744073709551615ULL}), "-5 18446744073709551615");
}

// {:.N}: the exact binary value rounded to N decimals, ties to even.
TEST(FormatFixed, ExactlyNDecimals) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    unsigned decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.06, 6, "0.060000"},
      {0.05, 6, "0.050000"},
      {1.5, 3, "1.500"},
      {1.0, 0, "1"},
      {2.5, 0, "2"},      // an exact tie goes to the even digit
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {-2.675, 2, "-2.67"},  // -2.67499999999999982... in binary
      {123.456, 1, "123.5"},
      {-0.0, 3, "-0.000"},
      {-0.0000001, 6, "-0.000000"},
      {1e20, 2, "100000000000000000000.00"},
      {0.1, 20, "0.10000000000000000555"},
      {static_cast<double>(0.1f), 10, "0.1000000015"},
      {kNaN, 6, "NaN"},
      {kInf, 2, "inf"},
      {-kInf, 0, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed(c.v, c.decimals), c.text) << c.text;
}

// {:W} / {:<W} pad text on the right; {:W.N} / {:>W.N} pad the fixed form on
// the left. Width counts characters, so a two-byte character counts once.
TEST(FormatFixed, PaddedForms) {
  const std::pair<std::pair<const char*, std::size_t>, const char*> text_cases[] = {
      {{"abc", 6}, "abc   "},
      {{"abc", 3}, "abc"},
      {{"abcdef", 2}, "abcdef"},
      {{"", 3}, "   "},
      {{"\u03c3\u00b2", 4}, "\u03c3\u00b2  "},
  };
  for (const auto& [in, text] : text_cases) EXPECT_EQ(padded(in.first, in.second), text) << text;

  struct Case {
    double v;
    std::size_t width;
    unsigned decimals;
    const char* text;
  };
  const Case cases[] = {
      {3.14159, 8, 2, "    3.14"},
      {-0.5, 6, 3, "-0.500"},
      {1234.5, 4, 1, "1234.5"},
      {0.0, 3, 0, "  0"},
      {std::numeric_limits<double>::quiet_NaN(), 5, 2, "  NaN"},
      {-std::numeric_limits<double>::infinity(), 6, 1, "  -inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(padded_fixed(c.v, c.width, c.decimals), c.text) << c.text;
}

}  // namespace
}  // namespace fq::fmt
