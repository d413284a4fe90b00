#include "core/serialize/model_doc.h"

#include "core/format.h"
#include "core/serialize/binary.h"
#include "core/serialize/binary_walk.h"
#include "core/serialize/json_reader.h"
#include "core/serialize/json_walk.h"
#include "core/serialize/json_writer.h"
#include "core/serialize/model_walk.h"

namespace fq::serialize {
namespace {

using engine::Model;

// Writing cannot fail: every value has its encoding.
template <class Doc>
std::vector<std::uint8_t> bytes_of(const Doc& doc) {
  ByteWriter out;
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

// What a decoded model passes before it is handed out.
Result<Model> accept(Result<ModelDoc> doc) {
  if (!doc) return fail(std::move(doc).error());
  FQ_TRY(doc->model.validate());
  return std::move(doc->model);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_model(const Model& model) {
  FQ_TRY(model.validate());
  return bytes_of(ModelDocRef{.model = model});
}

std::vector<std::uint8_t> encode_doc(const ModelDoc& doc) { return bytes_of(doc); }

std::string encode_doc_json(const ModelDoc& doc) { return json_of(doc); }

Result<std::string> model_to_json(const Model& model) {
  FQ_TRY(model.validate());
  return json_of(ModelDocRef{.model = model});
}

Result<ModelDoc> read_doc(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  BinaryRead v(in);
  ModelDoc doc;
  FQ_TRY(walk(v, doc));
  if (in.remaining() != 0) {
    return fail(CoreError::serialization(
        fmt::cat("trailing bytes after ModelDoc: decoded ", in.position(), ", input ", bytes.size())));
  }
  return doc;
}

Result<ModelDoc> read_doc_json(std::string_view text) {
  FQ_ASSIGN_OR_RETURN(const nlohmann::json parsed, parse_json(text));
  JsonRead v(parsed, "ModelDoc");
  ModelDoc doc;
  FQ_TRY(walk(v, doc));
  return doc;
}

Result<Model> decode_doc(std::span<const std::uint8_t> bytes) { return accept(read_doc(bytes)); }

Result<Model> decode_doc_json(std::string_view text) { return accept(read_doc_json(text)); }

}  // namespace fq::serialize
