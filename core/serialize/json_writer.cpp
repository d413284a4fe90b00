#include "core/serialize/json_writer.h"

#include <algorithm>
#include <cmath>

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
  std::vector<std::size_t> at;
  FQ_TRY(guard_alloc("JSON text", [&] { at.resize(texts.size() + 1); }));
  at[0] = out_.size();
  for (std::size_t i = 0; i < texts.size(); ++i)
    at[i + 1] = at[i] + ((i > 0 || first_follows) ? 1 : 0) + 1 + indent + texts[i].size();
  // Gigabytes of text: copied on several threads straight into the final
  // buffer, whose fresh pages are then faulted in by all of them, rather
  // than appended (and zero-filled first) by one. The room beyond them is
  // for the rest of the document, so that closing the container does not
  // copy the whole text to grow it.
  Status copied;
  FQ_TRY(guard_alloc("JSON text", [&] {
    out_.reserve(at.back() + at.back() / 8 + 4096);
    out_.resize_and_overwrite(at.back(), [&](char* buf, std::size_t n) {
      copied = par::for_each(texts.size(), [&](std::size_t i) -> Status {
        char* p = buf + at[i];
        if (i > 0 || first_follows) *p++ = ',';
        *p++ = '\n';
        p = std::fill_n(p, indent, ' ');
        std::copy(texts[i].begin(), texts[i].end(), p);
        std::string().swap(texts[i]);
        return {};
      });
      return n;
    });
  }));
  counts_.back() += texts.size();
  return copied;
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
