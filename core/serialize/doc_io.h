// A whole document written and read through its field walk (model_walk.h),
// in either form: what the model document and the multiclass envelope have
// in common. Neither checks the model inside; their callers do.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/serialize/binary.h"
#include "core/serialize/binary_walk.h"
#include "core/serialize/json_reader.h"
#include "core/serialize/json_walk.h"
#include "core/serialize/json_writer.h"
#include "core/serialize/model_walk.h"

namespace fq::serialize {

// `prefix` (a magic), then the binary form of `doc`. Writing cannot fail:
// every value has its encoding.
template <class Doc>
std::vector<std::uint8_t> bytes_of(const Doc& doc, std::span<const std::uint8_t> prefix = {}) {
  ByteWriter out;
  for (const std::uint8_t b : prefix) out.u8(b);
  BinaryWrite v(out);
  (void)walk(v, doc);
  return out.take();
}

template <class Doc>
std::string json_of(const Doc& doc) {
  JsonWriter out;
  JsonWrite v(out);
  (void)walk(v, doc);
  return out.take();
}

// A `Doc` that takes all of `bytes`; bytes left after it are refused with
// "trailing bytes after {name}: decoded {read}, {input} {bytes.size()}".
template <class Doc>
Result<Doc> read_bytes(std::span<const std::uint8_t> bytes, std::string_view name, std::string_view input) {
  ByteReader in(bytes);
  BinaryRead v(in);
  Doc doc;
  FQ_TRY(walk(v, doc));
  if (in.remaining() != 0) {
    return fail(CoreError::serialization(
        fmt::cat("trailing bytes after ", name, ": decoded ", in.position(), ", ", input, " ", bytes.size())));
  }
  return doc;
}

// A `Doc` from JSON text; `name` stands for the document in messages.
template <class Doc>
Result<Doc> read_json(std::string_view text, const char* name) {
  FQ_ASSIGN_OR_RETURN(const nlohmann::json parsed, parse_json(text));
  JsonRead v(parsed, name);
  Doc doc;
  FQ_TRY(walk(v, doc));
  return doc;
}

}  // namespace fq::serialize
