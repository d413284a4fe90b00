/*
 * Tests how a multiclass model is written and read as a whole, in a binary form and in a JSON
 * form. The binary test builds the expected bytes by hand, and the JSON test checks the text
 * layout. The round-trip tests check that reading and then writing again gives the same output.
 * The remaining tests feed the readers damaged input and check the exact message each refusal
 * gives, and that `validate_multiclass_doc` reports its checks in a fixed order.
 */
#include "core/serialize/multiclass_doc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/serialize/model_doc.h"

namespace fq::serialize {
namespace {

using engine::Model;
using engine::MultiClassModel;

// Builds a two-feature numeric model with Softmax loss and one depth-2 tree. Its f0 and its leaves
// come from the arguments, so each class built from it differs.
Model class_model(float f0, float leaf) {
  Model m;
  m.f0 = f0;
  m.grids = {data::BorderGrid{{0.5f, 1.5f}, 4, 0}, data::BorderGrid{{-3.0f}, 3, 0}};
  m.provenance = {{0, data::AxisKind::numeric()}, {4, data::AxisKind::numeric()}};
  m.schema.feature_names = {"age", "density"};
  m.schema.feature_kinds = {data::AxisKind::numeric(), data::AxisKind::numeric()};
  m.schema.objective = {loss::Link::Identity, loss::LossId::Softmax, std::nullopt};
  engine::ObliviousTree t;
  t.splits = {{0, 2, true}, {1, 1, false}};
  t.depth = 2;
  t.leaves = {leaf, -leaf, 0.25f, 1e-7f, 0, 0, 0, 0};
  m.trees = {{1.0f, t}};
  return m;
}

// The second class has a negative-zero leaf and the second label has quotes in it. The round trips
// must therefore keep the sign bit and the JSON escapes.
MultiClassModel three_classes() {
  MultiClassModel m;
  m.classes = {class_model(-1.25f, 0.5f), class_model(0.0f, -0.0f), class_model(-27.631021f, 3.0f)};
  m.class_labels = {"setosa", "versicolor \"v\"", "virginica"};
  return m;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Gives "ok" on success and the rendered error otherwise, so each JSON case compares one string.
std::string render(const Result<MultiClassModel>& r) { return r ? "ok" : r.error().render(); }

// The envelope is the magic, the kind, the versions, then the class models
// each exactly as the model document writes its model (after its two
// version bytes), the labels and the model's schema version.
TEST(MulticlassDoc, BinaryFormIsTheMagicThenTheModelDocumentsEncoding) {
  const MultiClassModel m = three_classes();
  const auto bytes = encode_multiclass(m);
  ASSERT_TRUE(bytes) << bytes.error().render();
  std::vector<std::uint8_t> want = bytes_of("FQMC");
  // Length byte of the kind string that follows; "fen-quill-multiclass" has 20 characters.
  want.push_back(20);
  for (const std::uint8_t b : bytes_of("fen-quill-multiclass")) want.push_back(b);
  // Format version 1, schema version 2, then the class count 3, each as a single byte.
  want.insert(want.end(), {1, 2, 3});
  for (const Model& c : m.classes) {
    const std::vector<std::uint8_t> doc = encode_model(c).value();
    // Each model document begins with the same two version bytes the envelope already wrote, so
    // they are checked here and then dropped.
    ASSERT_EQ(doc[0], 1);
    ASSERT_EQ(doc[1], 2);
    want.insert(want.end(), doc.begin() + 2, doc.end());
  }
  // Label count, then each label as a one-byte length and its bytes; all three labels are shorter
  // than 251, so one length byte is enough.
  want.push_back(3);
  for (const std::string& label : m.class_labels) {
    want.push_back(static_cast<std::uint8_t>(label.size()));
    for (const std::uint8_t b : bytes_of(label)) want.push_back(b);
  }
  // The model's schema version closes the envelope; `inner_schema` below changes exactly this
  // byte.
  want.push_back(2);
  EXPECT_EQ(*bytes, want);
}

TEST(MulticlassDoc, JsonFormHasTheKindAndTheModelDocumentsModels) {
  const MultiClassModel m = three_classes();
  const auto text = encode_multiclass_json(m);
  ASSERT_TRUE(text) << text.error().render();
  // Pins the key order and the two-space indentation, which a parsed comparison would not see.
  EXPECT_TRUE(text->starts_with(
      "{\n  \"kind\": \"fen-quill-multiclass\",\n  \"format_version\": 1,\n  \"schema_version\": 2,\n"
      "  \"model\": {\n    \"classes\": [\n      {\n        \"f0\": -1.25,"));
  const nlohmann::json j = nlohmann::json::parse(*text);
  // A class entry in the envelope must be the very object the single-model writer puts under
  // "model".
  const nlohmann::json single = nlohmann::json::parse(model_to_json(m.classes[1]).value());
  EXPECT_EQ(j["model"]["classes"][1], single["model"]);
  EXPECT_EQ(j["model"]["class_labels"], nlohmann::json({"setosa", "versicolor \"v\"", "virginica"}));
  EXPECT_EQ(j["model"]["schema_version"], 2);
}

TEST(MulticlassDoc, BothFormsRoundTripByteForByte) {
  const MultiClassModel m = three_classes();
  const std::vector<std::uint8_t> bytes = encode_multiclass(m).value();
  const auto from_bytes = decode_multiclass(bytes);
  ASSERT_TRUE(from_bytes) << from_bytes.error().render();
  EXPECT_EQ(*from_bytes, m);
  // Re-encoding the decoded model must give back the same bytes, so the encoding has only one
  // form.
  EXPECT_EQ(encode_multiclass(*from_bytes).value(), bytes);

  const std::string text = encode_multiclass_json(m).value();
  const auto from_json = decode_multiclass_json(text);
  ASSERT_TRUE(from_json) << from_json.error().render();
  EXPECT_EQ(*from_json, m);
  EXPECT_EQ(encode_multiclass_json(*from_json).value(), text);
}

// Labels only name the classes: a document may repeat one.
TEST(MulticlassDoc, RepeatedLabelsRead) {
  MultiClassModel m = three_classes();
  m.class_labels = {"a", "a", "b"};
  EXPECT_EQ(decode_multiclass(encode_multiclass(m).value()).value(), m);
  EXPECT_EQ(decode_multiclass_json(encode_multiclass_json(m).value()).value(), m);
}

TEST(MulticlassDoc, WritingValidatesFirst) {
  MultiClassModel m = three_classes();
  // Leaves three labels for two classes. Both writers must refuse with the same message rather
  // than emit a document.
  m.classes.pop_back();
  const auto bytes = encode_multiclass(m);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().render(), "shape mismatch: multiclass class_labels len 3 != class count 2");
  const auto text = encode_multiclass_json(m);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().render(), bytes.error().render());
}

TEST(MulticlassDoc, BinaryReaderRefusals) {
  const std::vector<std::uint8_t> good = encode_multiclass(three_classes()).value();
  // Length after the four magic bytes; the trailing-byte message reports how much was decoded
  // against how much there was.
  const std::size_t body = good.size() - 4;
  constexpr char kNoMagic[] = "serialization: not a fen-quill multiclass model (missing magic prefix)";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> other_kind = good;
  // Offset 5 skips the four magic bytes and the length byte; kind index 10 is the 'm' of
  // "multiclass".
  other_kind[5 + 10] = 'X';  // fen-quill-Xulticlass
  std::vector<std::uint8_t> format = good;
  // 4 magic bytes + 1 length byte + 20 kind bytes put the format version at index 25 and the
  // schema version at 26.
  format[25] = 2;
  std::vector<std::uint8_t> schema = good;
  schema[26] = 3;
  std::vector<std::uint8_t> inner_schema = good;
  inner_schema.back() = 1;
  const Case cases[] = {
      {"empty", {}, kNoMagic},
      {"three bytes", bytes_of("FQM"), kNoMagic},
      {"a single-model document", encode_model(three_classes().classes[0]).value(), kNoMagic},
      {"the magic alone", bytes_of("FQMC"), ""},
      {"a trailing byte", trailing,
       "serialization: trailing bytes after MultiClassDoc: decoded " + std::to_string(body) + ", body " +
           std::to_string(body + 1)},
      {"another kind", other_kind,
       R"(serialization: not a multiclass envelope: kind "fen-quill-Xulticlass" != "fen-quill-multiclass")"},
      {"format version 2", format,
       "serialization: unsupported multiclass format_version 2 (this build supports exactly 1)"},
      {"schema version 3", schema,
       "serialization: unsupported schema_version 3 (this build supports exactly 2)"},
      {"the model's schema version 1", inner_schema,
       "serialization: multiclass schema_version 1 != build schema_version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = decode_multiclass(c.bytes);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind(), CoreError::Kind::Serialization) << model.error().render();
    // An empty message means only the error kind is checked for that case.
    if (!c.message.empty()) {
      EXPECT_EQ(model.error().render(), c.message);
    }
  }
  // A class count of 2^63 - 1 fails on the input's length, at once.
  std::vector<std::uint8_t> counted = bytes_of("FQMC");
  counted.push_back(20);
  for (const std::uint8_t b : bytes_of("fen-quill-multiclass")) counted.push_back(b);
  // Versions 1 and 2, then marker 253 and eight little-endian bytes giving the class count
  // 0x7FFFFFFFFFFFFFFF.
  counted.insert(counted.end(), {1, 2, 253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  const auto model = decode_multiclass(counted);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind(), CoreError::Kind::Serialization);
  // A multiclass envelope is no model document.
  const auto single = decode_doc(good);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), CoreError::Kind::Serialization);
}

TEST(MulticlassDoc, JsonReaderRefusals) {
  const std::string good = encode_multiclass_json(three_classes()).value();
  // Parses the good text, applies one change and writes it back compactly; the readers accept that
  // layout as well.
  const auto with = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json j = nlohmann::json::parse(good);
    change(j);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"a single-model document", model_to_json(three_classes().classes[0]).value(),
       "serialization: missing field `kind`"},
      {"another kind", with([](nlohmann::json& j) { j["kind"] = "fen-quill-model"; }),
       R"(serialization: not a multiclass envelope: kind "fen-quill-model" != "fen-quill-multiclass")"},
      {"a kind that needs escapes", with([](nlohmann::json& j) { j["kind"] = "a\"b\\c\n"; }),
       R"(serialization: not a multiclass envelope: kind "a\"b\\c\n" != "fen-quill-multiclass")"},
      {"the kind before the versions",
       with([](nlohmann::json& j) {
         // The kind is checked before the format version, so the kind error wins even though
         // version 7 is also wrong.
         j["kind"] = "k";
         j["format_version"] = 7;
       }),
       R"(serialization: not a multiclass envelope: kind "k" != "fen-quill-multiclass")"},
      {"format version 0", with([](nlohmann::json& j) { j["format_version"] = 0; }),
       "serialization: unsupported multiclass format_version 0 (this build supports exactly 1)"},
      {"schema version 1", with([](nlohmann::json& j) { j["schema_version"] = 1; }),
       "serialization: unsupported schema_version 1 (this build supports exactly 2)"},
      {"labels are not optional", with([](nlohmann::json& j) { j["model"].erase("class_labels"); }),
       "serialization: missing field `class_labels`"},
      {"one class", with([](nlohmann::json& j) {
         // Erasing index 1 twice removes the second and third classes. With the labels cut to one
         // as well, the shapes agree and only the class-count rule fails.
         j["model"]["classes"].erase(1);
         j["model"]["classes"].erase(1);
         j["model"]["class_labels"] = {"a"};
       }),
       "invalid input: multiclass model must have >= 2 classes, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(decode_multiclass_json(c.text)), c.message);
  }
  // Unknown keys are ignored.
  EXPECT_EQ(render(decode_multiclass_json(with([](nlohmann::json& j) { j["note"] = 1; }))), "ok");
  // A multiclass envelope is no model document.
  const auto single = decode_doc_json(good);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), CoreError::Kind::Serialization);
}

TEST(MulticlassDoc, ValidateDocChecksInOrder) {
  MultiClassDoc doc;
  doc.model = three_classes();
  EXPECT_TRUE(validate_multiclass_doc(doc));
  doc.model.classes.clear();
  doc.schema_version = 9;
  doc.format_version = 9;
  doc.kind = "x";
  // Re-renders the current state of `doc`, so each fix below uncovers the next check in order:
  // kind, format version, schema version, class count.
  const auto render_of = [&] { return validate_multiclass_doc(doc).error().render(); };
  EXPECT_EQ(render_of(), R"(serialization: not a multiclass envelope: kind "x" != "fen-quill-multiclass")");
  doc.kind = "fen-quill-multiclass";
  EXPECT_EQ(render_of(), "serialization: unsupported multiclass format_version 9 (this build supports exactly 1)");
  doc.format_version = 1;
  EXPECT_EQ(render_of(), "serialization: unsupported schema_version 9 (this build supports exactly 2)");
  doc.schema_version = 2;
  EXPECT_EQ(render_of(), "invalid input: multiclass model must have >= 2 classes, got 0");
}

}  // namespace
}  // namespace fq::serialize
