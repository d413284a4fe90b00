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

JsonWriter JsonWriter::nested(std::size_t depth, std::string buffer) {
  JsonWriter w;
  w.out_ = std::move(buffer);
  w.out_.clear();
  w.counts_.assign(depth, 0);
  // Its separator and indentation are the enclosing writer's to write.
  w.after_key_ = true;
  return w;
}

void JsonWriter::reserve(std::size_t bytes) {
  if (sink_ != nullptr) {
    sink_->expect(out_.size() + bytes);
  } else {
    out_.reserve(out_.size() + bytes);
  }
}

template <class Fill>
Status JsonWriter::extend(std::size_t n, const Fill& fill) {
  if (sink_ != nullptr) {
    FQ_ASSIGN_OR_RETURN(char* at, sink_->append(n));
    return fill(at);
  }
  Status filled;
  FQ_TRY(guard_alloc("JSON text", [&] {
    const std::size_t at = out_.size();
    // The length is set from `n`, not from the size the operation is
    // handed: libstdc++ 12 hands it the grown capacity.
    out_.resize_and_overwrite(at + n, [&](char* buf, std::size_t) {
      filled = fill(buf + at);
      return at + n;
    });
  }));
  return filled;
}

Status JsonWriter::fragments(std::span<std::string> texts) {
  if (texts.empty()) return {};
  if (after_key_ || counts_.empty()) return fail(CoreError::internal("JSON fragments outside a container"));
  // Every value but a container's first follows a comma; each starts on a
  // new line at the container's indentation. A sink takes the text written
  // since the last fragments first.
  const std::size_t indent = 2 * counts_.size();
  const bool first_follows = counts_.back() > 0;
  const std::string_view pending = sink_ != nullptr ? std::string_view(out_) : std::string_view();
  std::vector<std::size_t> at;
  FQ_TRY(guard_alloc("JSON text", [&] { at.resize(texts.size() + 1); }));
  at[0] = pending.size();
  for (std::size_t i = 0; i < texts.size(); ++i)
    at[i + 1] = at[i] + ((i > 0 || first_follows) ? 1 : 0) + 1 + indent + texts[i].size();
  // Large texts: copied on several threads straight into the final buffer,
  // whose fresh pages are then faulted in by all of them.
  FQ_TRY(extend(at.back(), [&](char* out) -> Status {
    std::copy(pending.begin(), pending.end(), out);
    return par::for_each(texts.size(), [&](std::size_t i) -> Status {
      char* p = out + at[i];
      if (i > 0 || first_follows) *p++ = ',';
      *p++ = '\n';
      p = std::fill_n(p, indent, ' ');
      std::copy(texts[i].begin(), texts[i].end(), p);
      texts[i].clear();
      return {};
    });
  }));
  if (sink_ != nullptr) out_.clear();
  counts_.back() += texts.size();
  return {};
}

std::string JsonWriter::take() { return std::move(out_); }

Status JsonWriter::finish() {
  if (sink_ == nullptr || out_.empty()) return {};
  FQ_TRY(extend(out_.size(), [&](char* out) -> Status {
    std::copy(out_.begin(), out_.end(), out);
    return {};
  }));
  out_.clear();
  return {};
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
