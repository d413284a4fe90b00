/*
 * Encodes and decodes the multiclass envelope: the binary form is the magic followed by the
 * envelope's bytes, and the JSON form is the envelope alone. Writers validate the multiclass model
 * first. Decoders read the envelope and hand it to `accept`, which runs `validate_multiclass_doc`
 * before the model is moved out, so a bad kind, version or model never reaches the caller.
 */
#include "core/serialize/multiclass_doc.h"

#include <algorithm>
#include <utility>

#include "core/serialize/doc_io.h"

namespace fq::serialize {
namespace {

using engine::MultiClassModel;

Result<MultiClassModel> accept(Result<MultiClassDoc> doc) {
  if (!doc) return fail(std::move(doc).error());
  FQ_TRY(validate_multiclass_doc(*doc));
  return std::move(doc->model);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_multiclass(const MultiClassModel& model) {
  FQ_TRY(model.validate());
  return bytes_of(MultiClassDocRef{.model = model}, kMulticlassMagic);
}

Result<std::string> encode_multiclass_json(const MultiClassModel& model) {
  FQ_TRY(model.validate());
  return json_of(MultiClassDocRef{.model = model});
}

Result<MultiClassModel> decode_multiclass(std::span<const std::uint8_t> bytes) {
  // Input shorter than the magic, or not starting with it, is refused before anything is read; the
  // body is then read from just past the four magic bytes.
  if (bytes.size() < kMulticlassMagic.size() ||
      !std::equal(kMulticlassMagic.begin(), kMulticlassMagic.end(), bytes.begin())) {
    return fail(CoreError::serialization("not a fen-quill multiclass model (missing magic prefix)"));
  }
  return accept(read_bytes<MultiClassDoc>(bytes.subspan(kMulticlassMagic.size()), "MultiClassDoc", "body"));
}

Result<MultiClassModel> decode_multiclass_json(std::string_view text) {
  return accept(read_json<MultiClassDoc>(text, "MultiClassDoc"));
}

// Repeats the checks the walk makes as each field is read, then validates the model; the kind
// fails first, then the format version, then the schema version.
Status validate_multiclass_doc(const MultiClassDoc& doc) {
  FQ_TRY(supported_multiclass_kind(doc.kind));
  FQ_TRY(supported_multiclass_format_version(doc.format_version));
  FQ_TRY(supported_schema_version(doc.schema_version));
  return doc.model.validate();
}

}  // namespace fq::serialize
