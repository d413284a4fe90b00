// The multiclass envelope: a kind string, a format version (1), a schema
// version (2) and the multiclass model, whose class models are written
// exactly as the model document writes a model (model_walk.h describes both
// once).
//
// The binary form is the four bytes "FQMC" followed by the envelope; the
// JSON form has no magic, its `kind` plays that role. Either way a reader of
// single-model documents refuses an envelope and the envelope's readers
// refuse a single-model document. Writing validates the model first;
// reading checks the kind and the versions as soon as each is read and
// validates the model before handing it out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/multiclass_model.h"
#include "core/error.h"

namespace fq::serialize {

inline constexpr std::array<std::uint8_t, 4> kMulticlassMagic = {'F', 'Q', 'M', 'C'};
inline constexpr std::string_view kMulticlassKind = "fen-quill-multiclass";
inline constexpr std::uint32_t kMulticlassFormatVersion = 1;

struct MultiClassDoc {
  std::string kind = std::string(kMulticlassKind);
  std::uint32_t format_version = kMulticlassFormatVersion;
  std::uint32_t schema_version = engine::kSchemaVersion;
  engine::MultiClassModel model;
};

// `MultiClassModel::validate`, then the magic and the binary envelope.
Result<std::vector<std::uint8_t>> encode_multiclass(const engine::MultiClassModel& model);
// `MultiClassModel::validate`, then the pretty JSON envelope.
Result<std::string> encode_multiclass_json(const engine::MultiClassModel& model);

// The magic, the envelope with nothing after it, `validate_multiclass_doc`.
Result<engine::MultiClassModel> decode_multiclass(std::span<const std::uint8_t> bytes);
// The JSON envelope (unknown keys ignored), `validate_multiclass_doc`.
Result<engine::MultiClassModel> decode_multiclass_json(std::string_view text);

// The kind, the format version, the schema version, then the model.
Status validate_multiclass_doc(const MultiClassDoc& doc);

}  // namespace fq::serialize
