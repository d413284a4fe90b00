/*
 * Encodes and decodes the single-model document in its binary and pretty JSON forms through the
 * shared helpers of doc_io.h. The validating writers check the model before any bytes are made,
 * and each decoder reads the document and then passes it through `accept`, so no model leaves here
 * unvalidated.
 */
#include "core/serialize/model_doc.h"

#include "core/serialize/doc_io.h"

namespace fq::serialize {
namespace {

using engine::Model;

// What a decoded model passes before it is handed out.
Result<Model> accept(Result<ModelDoc> doc) {
  // A read failure is passed on as it is; validation runs only on a document that read whole.
  if (!doc) return fail(std::move(doc).error());
  FQ_TRY(doc->model.validate());
  return std::move(doc->model);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_model(const Model& model) {
  FQ_TRY(model.validate());
  // The document is written around the caller's model by reference, so the model is not copied to
  // be encoded.
  return bytes_of(ModelDocRef{.model = model});
}

std::vector<std::uint8_t> encode_doc(const ModelDoc& doc) { return bytes_of(doc); }

std::string encode_doc_json(const ModelDoc& doc) { return json_of(doc); }

Result<std::string> model_to_json(const Model& model) {
  FQ_TRY(model.validate());
  return json_of(ModelDocRef{.model = model});
}

Result<ModelDoc> read_doc(std::span<const std::uint8_t> bytes) {
  return read_bytes<ModelDoc>(bytes, "ModelDoc", "input");
}

Result<ModelDoc> read_doc_json(std::string_view text) { return read_json<ModelDoc>(text, "ModelDoc"); }

Result<Model> decode_doc(std::span<const std::uint8_t> bytes) { return accept(read_doc(bytes)); }

Result<Model> decode_doc_json(std::string_view text) { return accept(read_doc_json(text)); }

}  // namespace fq::serialize
