#include "core/serialize/json_writer.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/format.h"
#include "core/parallel.h"

namespace fq::serialize {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (u < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  out_.push_back('\n');
  out_.append(2 * counts_.size(), ' ');
}

JsonWriter JsonWriter::nested(std::size_t depth) {
  JsonWriter w;
  w.counts_.assign(depth, 0);
  // Its separator and indentation are the enclosing writer's to write.
  w.after_key_ = true;
  return w;
}

Status JsonWriter::fragments(std::span<std::string> texts) {
  if (texts.empty()) return {};
  if (after_key_ || counts_.empty()) return fail(CoreError::internal("JSON fragments outside a container"));
  // Every value but a container's first follows a comma; each starts on a
  // new line at the container's indentation.
  const std::size_t indent = 2 * counts_.size();
  const bool first_follows = counts_.back() > 0;
  FQ_TRY(guard_alloc("JSON text", [&] {
    pieces_.push_back(std::move(out_));
    out_.clear();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string separator = (i > 0 || first_follows) ? "," : "";
      separator.push_back('\n');
      separator.append(indent, ' ');
      pieces_.push_back(std::move(separator));
      pieces_.push_back(std::move(texts[i]));
      texts[i].clear();
    }
  }));
  counts_.back() += texts.size();
  return {};
}

std::vector<std::string> JsonWriter::take_pieces() {
  std::vector<std::string> pieces = std::move(pieces_);
  pieces_.clear();
  pieces.push_back(std::move(out_));
  out_.clear();
  return pieces;
}

std::string JsonWriter::take() {
  if (pieces_.empty()) return std::move(out_);
  std::vector<std::string> pieces = take_pieces();
  Result<std::string> joined = join_pieces(pieces);
  if (!joined) throw std::bad_alloc();
  return std::move(*joined);
}

Status copy_pieces(std::vector<std::string>& pieces, char* out) {
  std::vector<std::size_t> at;
  FQ_TRY(guard_alloc("JSON text", [&] { at.resize(pieces.size() + 1); }));
  for (std::size_t i = 0; i < pieces.size(); ++i) at[i + 1] = at[i] + pieces[i].size();
  // Gigabytes of text: copied on several threads straight into the final
  // buffer, whose fresh pages are then faulted in by all of them, rather
  // than appended (and zero-filled first) by one.
  return par::for_each(pieces.size(), [&](std::size_t i) -> Status {
    std::copy(pieces[i].begin(), pieces[i].end(), out + at[i]);
    std::string().swap(pieces[i]);
    return {};
  });
}

Result<std::string> join_pieces(std::vector<std::string>& pieces) {
  if (pieces.size() == 1) return std::move(pieces[0]);
  std::size_t total = 0;
  for (const std::string& p : pieces) total += p.size();
  std::string out;
  Status copied;
  FQ_TRY(guard_alloc("JSON text", [&] {
    out.resize_and_overwrite(total, [&](char* buf, std::size_t n) {
      copied = copy_pieces(pieces, buf);
      return n;
    });
  }));
  FQ_TRY(copied);
  return out;
}

void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_.append(": ");
  after_key_ = true;
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  counts_.push_back(0);
}

void JsonWriter::close(char bracket) {
  const std::size_t n = counts_.back();
  counts_.pop_back();
  if (n > 0) {
    out_.push_back('\n');
    out_.append(2 * counts_.size(), ' ');
  }
  out_.push_back(bracket);
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

template <class F>
void JsonWriter::number(F v) {
  before_value();
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  fmt::append_float(out_, v, fmt::Point::Keep);
}

void JsonWriter::f32(float v) { number(v); }
void JsonWriter::f64(double v) { number(v); }

template <class F>
void JsonWriter::numbers(std::span<const F> v) {
  begin_array();
  // Each element on a line of its own at the array's indentation, after a
  // comma but the first; written in batches into room made for the longest
  // text, then cut to what was written.
  const std::size_t indent = 2 * counts_.size();
  constexpr std::size_t kBatch = 256;
  for (std::size_t i0 = 0; i0 < v.size(); i0 += kBatch) {
    const std::size_t i1 = std::min(v.size(), i0 + kBatch);
    const std::size_t at = out_.size();
    out_.resize_and_overwrite(at + (i1 - i0) * (2 + indent + fmt::kMaxFloatText), [&](char* buf, std::size_t) {
      char* p = buf + at;
      for (std::size_t i = i0; i < i1; ++i) {
        if (i > 0) *p++ = ',';
        *p++ = '\n';
        p = std::fill_n(p, indent, ' ');
        p = std::isfinite(v[i]) ? fmt::write_float(p, v[i], fmt::Point::Keep) : std::copy_n("null", 4, p);
      }
      return static_cast<std::size_t>(p - buf);
    });
  }
  counts_.back() += v.size();
  end_array();
}

void JsonWriter::f32s(std::span<const float> v) { numbers(v); }
void JsonWriter::f64s(std::span<const double> v) { numbers(v); }

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  fmt::append_unsigned(out_, v);
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  fmt::append_integer(out_, v);
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

}  // namespace fq::serialize
