#include "core/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace fq::fmt {
namespace {

// Writes the shortest scientific form ("-1.2345e-07") in plain notation at
// `p`. std::to_chars with chars_format::fixed does not give the shortest
// digits for large values (float32 1e20 prints as 100000002004087734272), so
// the digits come from the scientific form and the point is placed here.
char* plain_from_scientific(char* p, std::string_view sci, Point point) {
  char digits[17];
  std::size_t i = 0;
  if (sci[i] == '-') {
    *p++ = '-';
    ++i;
  }
  long n = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.' && n < static_cast<long>(sizeof digits)) digits[n++] = sci[i];
  }
  int exponent = 0;
  if (i < sci.size()) {
    std::string_view e = sci.substr(i + 1);
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exponent);
  }
  // The value is 0.d1d2...dn x 10^(exponent + 1).
  const long before_point = exponent + 1;
  bool has_point = false;
  if (before_point <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -before_point, '0');
    p = std::copy_n(digits, n, p);
    has_point = true;
  } else if (before_point >= n) {
    p = std::copy_n(digits, n, p);
    p = std::fill_n(p, before_point - n, '0');
  } else {
    p = std::copy_n(digits, before_point, p);
    *p++ = '.';
    p = std::copy_n(digits + before_point, n - before_point, p);
    has_point = true;
  }
  if (!has_point && point == Point::Keep) {
    *p++ = '.';
    *p++ = '0';
  }
  return p;
}

// Whole numbers below 2^24 (float32) or 2^53 (float64): every neighbour lies
// within one unit, so no shorter digit string reads back to the same value
// and the shortest form is the integer's own digits. Reference data and
// support counts are mostly such numbers.
template <class F>
constexpr F kExactWhole = std::is_same_v<F, float> ? F(16777216.0f) : F(9007199254740992.0);

template <class F>
char* write_finite(char* p, F v, Point point) {
  if (std::fabs(v) < kExactWhole<F> && static_cast<F>(static_cast<std::int64_t>(v)) == v) {
    if (std::signbit(v)) *p++ = '-';
    p = std::to_chars(p, p + 20, static_cast<std::uint64_t>(std::fabs(v))).ptr;
    if (point == Point::Keep) {
      *p++ = '.';
      *p++ = '0';
    }
    return p;
  }
  // Where the fixed form is no longer than the scientific one, plain
  // to_chars writes the shortest digits in fixed notation; with a point in
  // it, that is already this text. (Without one it may be a large whole
  // number in its exact digits, which are not the shortest.)
  // Where it chose the scientific form instead, that is the scientific
  // form's own text (the same shortest digits), so it is placed from there
  // rather than converted again.
  char* end = std::to_chars(p, p + 64, v).ptr;
  bool point_seen = false;
  bool exponent_seen = false;
  for (const char* q = p; q < end; ++q) {
    point_seen = point_seen || *q == '.';
    exponent_seen = exponent_seen || *q == 'e';
  }
  if (point_seen && !exponent_seen) return end;
  char buf[64];
  const char* sci_end = exponent_seen ? std::copy(p, end, buf)
                                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  return plain_from_scientific(p, std::string_view(buf, static_cast<std::size_t>(sci_end - buf)), point);
}

// NaN, inf and -inf, whatever the form; false for a finite value.
template <class F>
bool append_special(std::string& out, F v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return true;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return true;
  }
  return false;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

template <class F>
char* write_float_impl(char* p, F v, Point point) {
  if (std::isnan(v)) return std::copy_n("NaN", 3, p);
  if (std::isinf(v)) return v < 0 ? std::copy_n("-inf", 4, p) : std::copy_n("inf", 3, p);
  return write_finite(p, v, point);
}

template <class F>
void append_float_impl(std::string& out, F v, Point point) {
  char text[kMaxFloatText];
  out.append(text, static_cast<std::size_t>(write_float_impl(text, v, point) - text));
}

}  // namespace

char* write_float(char* at, float v, Point point) { return write_float_impl(at, v, point); }
char* write_float(char* at, double v, Point point) { return write_float_impl(at, v, point); }
void append_float(std::string& out, float v, Point point) { append_float_impl(out, v, point); }
void append_float(std::string& out, double v, Point point) { append_float_impl(out, v, point); }

void append_integer(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_unsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

std::string f32(float v, Point point) {
  std::string s;
  append_float(s, v, point);
  return s;
}

std::string f64(double v, Point point) {
  std::string s;
  append_float(s, v, point);
  return s;
}

std::string fixed(double v, unsigned decimals) {
  std::string out;
  if (append_special(out, v)) return out;
  // The largest double has 309 digits before the point.
  std::string buf(static_cast<std::size_t>(decimals) + 320, '\0');
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, static_cast<int>(decimals));
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = code_points(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padded_fixed(double v, std::size_t width, unsigned decimals) {
  const std::string digits = fixed(v, decimals);
  const std::size_t n = digits.size();
  return n < width ? std::string(width - n, ' ') + digits : digits;
}

std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out.append("\\u{");
          if (u >= 0x10) out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string feature_id(std::uint32_t raw) { return cat("FeatureId(", raw, ")"); }
std::string ts_encoding_id(std::uint8_t id) { return cat("TsEncodingId(", id, ")"); }

}  // namespace fq::fmt
