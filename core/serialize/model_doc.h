// The model document: a format version (1), a schema version (2) and the
// model, as compact bytes or as pretty JSON. Both encodings carry the same
// fields in the same order. Writing validates the model first; reading
// checks the versions and validates the model before handing it out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model.h"
#include "core/error.h"

namespace fq::serialize {

inline constexpr std::uint32_t kFormatVersion = 1;

struct ModelDoc {
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = engine::kSchemaVersion;
  engine::Model model;
};

Result<std::vector<std::uint8_t>> encode_model(const engine::Model& model);
// Without validation.
std::string encode_doc_json(const ModelDoc& doc);
// `Model::validate`, then `encode_doc_json`.
Result<std::string> model_to_json(const engine::Model& model);

Result<engine::Model> decode_doc(std::span<const std::uint8_t> bytes);
Result<engine::Model> decode_doc_json(std::string_view text);

}  // namespace fq::serialize
