// The model document: a format version (1), a schema version (2) and the
// model, as compact bytes or as pretty JSON. Both encodings carry the same
// fields in the same order (model_walk.h describes them once). Writing
// validates the model first; reading checks the versions and validates the
// model before handing it out.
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

// `Model::validate`, then the bytes of the document {1, 2, model}.
Result<std::vector<std::uint8_t>> encode_model(const engine::Model& model);
// `Model::validate`, then `encode_doc_json` of {1, 2, model}.
Result<std::string> model_to_json(const engine::Model& model);
// Without validation.
std::vector<std::uint8_t> encode_doc(const ModelDoc& doc);
std::string encode_doc_json(const ModelDoc& doc);

// `read_doc`, the model checks of this build and `Model::validate`, then the
// model.
Result<engine::Model> decode_doc(std::span<const std::uint8_t> bytes);
Result<engine::Model> decode_doc_json(std::string_view text);
// The document as it reads: a version other than this build's is refused as
// soon as it is read, and trailing bytes after the document; the model is
// not checked.
Result<ModelDoc> read_doc(std::span<const std::uint8_t> bytes);
Result<ModelDoc> read_doc_json(std::string_view text);

}  // namespace fq::serialize
