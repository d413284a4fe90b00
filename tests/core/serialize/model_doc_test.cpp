#include "core/serialize/model_doc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace fq::serialize {
namespace {

using engine::Model;

Model tiny_model() {
  Model m;
  m.f0 = 0.5f;
  m.grids = {data::BorderGrid{{}, 2, 0}};
  m.provenance = {{0, data::AxisKind::numeric()}};
  m.link = loss::Link::Identity;
  m.schema.feature_names = {"x"};
  m.schema.feature_kinds = {data::AxisKind::numeric()};
  m.schema.objective = {loss::Link::Identity, loss::LossId::SquaredError, std::nullopt};
  return m;
}

// Two axes, two trees, labels, an approximate mode, a Tweedie tag and a
// correction table: every optional and variant field set.
Model rich_model() {
  Model m;
  m.f0 = -1.25f;
  m.grids = {data::BorderGrid{{0.5f, 1.5f}, 4, 0}, data::BorderGrid{{-3.0f}, 3, 0}};
  m.provenance = {{0, data::AxisKind::numeric()}, {7, data::AxisKind::numeric()}};
  m.link = loss::Link::Log;
  m.mode = engine::ExactnessMode::approximate("soup \"member\"");
  m.schema.feature_names = {"age", "density"};
  m.schema.feature_kinds = {data::AxisKind::numeric(), data::AxisKind::numeric()};
  m.schema.class_labels = std::vector<std::string>{"no", "yes"};
  m.schema.objective = {loss::Link::Log, loss::LossId::Tweedie, 1.5f};
  engine::ObliviousTree t1;
  t1.splits = {{0, 2, true}, {1, 1, false}};
  t1.depth = 2;
  t1.leaves = {0.1f, -0.2f, 0.3f, 1e-7f, 0, 0, 0, 0};
  engine::ObliviousTree t2;
  t2.splits = {{1, 1, false}};
  t2.depth = 1;
  t2.leaves = {-0.0f, 2.5f, 0, 0, 0, 0, 0, 0};
  m.trees = {{0.1f, t1}, {0.05f, t2}};
  engine::CorrectionTable table;
  // On the merged cells of the trees' cuts: axis 0 at bin_le 2, axis 1 at 1.
  table.axes = {0, 1};
  table.shape = {3, 3};
  table.bin_to_cell = {{0, 1, 1, 2}, {0, 1, 2}};
  table.values = {0.5, -0.25, 0.125, 1.0 / 3.0, 0.0, -1e-9, 2.0, -0.0, 3e38};
  m.correction = engine::CorrectionBank{{table}};
  return m;
}

TEST(ModelDoc, BinaryFormStartsWithVersionsAndF0) {
  auto bytes = encode_model(tiny_model());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().render();
  const std::vector<std::uint8_t> head{0x01, 0x02, 0x00, 0x00, 0x00, 0x3F, 0x00};
  ASSERT_GE(bytes->size(), head.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 7), head);
}

TEST(ModelDoc, JsonLayoutOfATinyModel) {
  auto text = model_to_json(tiny_model());
  ASSERT_TRUE(text.has_value());
  const std::string expected = R"({
  "format_version": 1,
  "schema_version": 2,
  "model": {
    "f0": 0.5,
    "trees": [],
    "grids": [
      {
        "borders": [],
        "n_bins": 2,
        "missing_bin": 0
      }
    ],
    "provenance": [
      {
        "raw": 0,
        "kind": "Numeric"
      }
    ],
    "link": "Identity",
    "mode": "Exact",
    "schema": {
      "feature_names": [
        "x"
      ],
      "feature_kinds": [
        "Numeric"
      ],
      "cat_encoders": {
        "encoders": []
      },
      "class_labels": null,
      "objective": {
        "link": "Identity",
        "loss": "SquaredError",
        "tweedie_rho": null
      }
    },
    "schema_version": 2,
    "correction": null
  }
})";
  EXPECT_EQ(*text, expected);
}

TEST(ModelDoc, RoundTripsBothEncodings) {
  for (const Model& m : {tiny_model(), rich_model()}) {
    ASSERT_TRUE(m.validate().has_value()) << m.validate().error().render();
    auto bytes = encode_model(m);
    ASSERT_TRUE(bytes.has_value());
    auto back = decode_doc(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().render();
    EXPECT_EQ(*back, m);
    auto text = model_to_json(m);
    ASSERT_TRUE(text.has_value());
    auto from_text = decode_doc_json(*text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().render();
    EXPECT_EQ(*from_text, m);
    EXPECT_EQ(encode_model(*from_text).value(), *bytes);
  }
}

TEST(ModelDoc, FeatureCountUsesTheVariableLengthForm) {
  Model m = tiny_model();
  m.grids.assign(300, data::BorderGrid{{}, 2, 0});
  m.provenance.clear();
  m.schema.feature_names.clear();
  for (std::uint32_t j = 0; j < 300; ++j) {
    m.provenance.push_back({j, data::AxisKind::numeric()});
    m.schema.feature_names.push_back("f");
  }
  m.schema.feature_kinds.assign(300, data::AxisKind::numeric());
  auto bytes = encode_model(m).value();
  // versions (2), f0 (4), zero trees (1), then the grid count.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 7, bytes.begin() + 10), (std::vector<std::uint8_t>{0xFB, 0x2C, 0x01}));
  EXPECT_EQ(decode_doc(bytes).value(), m);
}

TEST(ModelDoc, RefusesTrailingAndTruncatedBytes) {
  auto bytes = encode_model(rich_model()).value();
  auto longer = bytes;
  longer.push_back(0);
  auto r = decode_doc(longer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "serialization: trailing bytes after ModelDoc: decoded " + std::to_string(bytes.size()) +
                                    ", input " + std::to_string(bytes.size() + 1));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto t = decode_doc(std::span(bytes).first(n));
    ASSERT_FALSE(t.has_value()) << n;
    EXPECT_EQ(t.error().kind(), CoreError::Kind::Serialization) << n;
  }
  // Whole documents whose counts claim far more elements than the bytes
  // could hold: refused without trying to make room for them.
  const std::vector<std::uint8_t> claims[] = {
      // versions, f0 0.5, then 2^63 - 1 trees
      {0x01, 0x02, 0x00, 0x00, 0x00, 0x3F, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
      // no trees, then 2^32 - 1 grids
      {0x01, 0x02, 0x00, 0x00, 0x00, 0x3F, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF},
      // one tree of 65535 splits
      {0x01, 0x02, 0x00, 0x00, 0x00, 0x3F, 0x01, 0x00, 0x00, 0x80, 0x3F, 0xFB, 0xFF, 0xFF},
  };
  for (const auto& claim : claims) {
    auto t = decode_doc(claim);
    ASSERT_FALSE(t.has_value()) << claim.size();
    EXPECT_EQ(t.error().kind(), CoreError::Kind::Serialization) << claim.size();
  }
}

TEST(ModelDoc, ChecksVersionsThenTheModel) {
  auto doc = nlohmann::json::parse(model_to_json(tiny_model()).value());
  struct Case {
    std::function<void(nlohmann::json&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {[](auto& d) { d["format_version"] = 2; d["schema_version"] = 3; },
       "serialization: unsupported format_version 2 (this build supports exactly 1)"},
      {[](auto& d) { d["schema_version"] = 3; }, "serialization: unsupported schema_version 3 (this build supports exactly 2)"},
      {[](auto& d) { d["model"]["schema_version"] = 1; }, "serialization: model schema_version 1 != build schema_version 2"},
      {[](auto& d) { d["model"]["f0"] = "x"; }, "serialization: invalid value for `f0`: expected a number"},
      {[](auto& d) { d["model"].erase("grids"); }, "serialization: missing field `grids`"},
      {[](auto& d) { d["model"]["grids"][0]["n_bins"] = 70000; },
       "serialization: invalid value for `n_bins`: expected an integer in 0..=65535"},
      {[](auto& d) { d["model"]["link"] = "Probit"; }, "serialization: unknown variant for `link`"},
  };
  for (const auto& c : cases) {
    auto d = doc;
    c.edit(d);
    auto r = decode_doc_json(d.dump());
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().render(), c.message);
  }
  // Binary documents check their versions the same way.
  auto bytes = encode_model(tiny_model()).value();
  bytes[0] = 2;
  EXPECT_EQ(decode_doc(bytes).error().message(), "unsupported format_version 2 (this build supports exactly 1)");
}

// Fitted categorical encoders travel whole through both forms.
TEST(ModelDoc, DocumentsCarryTheirCategoricalEncoders) {
  ModelDoc doc{kFormatVersion, engine::kSchemaVersion, tiny_model()};
  cat::CatEncoder e;
  e.raw = 4;
  e.levels = {cat::CatLevel{"a", {"a"}, 0.25f, 1, 3.0f}};
  doc.model.schema.cat_encoders.encoders = {e};
  const auto bytes = encode_doc(doc);
  const auto text = encode_doc_json(doc);
  EXPECT_EQ(decode_doc(bytes).value(), doc.model);
  EXPECT_EQ(decode_doc_json(text).value(), doc.model);
}

// A document of another version may lay out its body differently; it fails
// with its version, whatever its body would fail with.
TEST(ModelDoc, VersionsAreCheckedBeforeTheBody) {
  const std::string format = "unsupported format_version 7 (this build supports exactly 1)";
  const std::string schema = "unsupported schema_version 9 (this build supports exactly 2)";
  struct BinaryCase {
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const BinaryCase binary[] = {
      // Bodies that cannot decode (254 and 255 are no variable-length
      // markers) or are cut short.
      {{0x07, 0xFE, 0xFF, 0xFF}, format},
      {{0x07}, format},
      {{0x01, 0x09, 0x00, 0x00, 0x00, 0x3F, 0xFF, 0x01, 0x02}, schema},
      {{0x01, 0x09}, schema},
      // A version too wide for its field is malformed, not unsupported.
      {{0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, "value 4294967296 at offset 0 does not fit u32"},
  };
  for (const auto& c : binary) {
    const auto r = decode_doc(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Serialization);
  }
  const std::pair<const char*, std::string> json[] = {
      {R"({"format_version": 7, "model": {"f0": "x"}})", format},
      {R"({"model": [], "format_version": 7, "schema_version": "two"})", format},
      {R"({"format_version": 1, "schema_version": 9, "model": 3})", schema},
      {R"({"format_version": 1, "schema_version": 9})", schema},
  };
  for (const auto& [text, message] : json) {
    const auto r = decode_doc_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
  // A supported version with a malformed body still fails with the body.
  EXPECT_EQ(decode_doc_json(R"({"format_version": 1, "schema_version": 2, "model": {"f0": "x"}})").error().message(),
            "invalid value for `f0`: expected a number");
  EXPECT_EQ(decode_doc(std::vector<std::uint8_t>{0x01, 0x02, 0x00, 0x00, 0x00, 0x3F, 0xFE}).error().message(),
            "invalid variable-length marker 254 at offset 6");
}

TEST(ModelDoc, JsonReaderIgnoresUnknownKeysAndReadsMissingOptionalsAsAbsent) {
  auto doc = nlohmann::json::parse(model_to_json(rich_model()).value());
  doc["extra"] = 1;
  doc["model"]["grids"][0]["note"] = {{"a", 1}};
  doc["model"]["schema"]["objective"]["colour"] = "blue";
  doc["model"].erase("correction");
  doc["model"]["schema"].erase("class_labels");
  auto r = decode_doc_json(doc.dump(2));
  ASSERT_TRUE(r.has_value()) << r.error().render();
  EXPECT_FALSE(r->correction.has_value());
  EXPECT_FALSE(r->schema.class_labels.has_value());
  EXPECT_EQ(r->trees, rich_model().trees);
  const std::string dup = R"({"format_version": 1, "format_version": 1})";
  EXPECT_EQ(decode_doc_json(dup).error().kind(), CoreError::Kind::Serialization);
  // A key repeated deep inside the model, where the first copy would be
  // read and the second silently dropped.
  std::string nested = model_to_json(tiny_model()).value();
  const std::string schema = "\"schema\": {";
  nested.insert(nested.find(schema) + schema.size(), R"("class_labels": ["a"],)");
  auto r_nested = decode_doc_json(nested);
  ASSERT_FALSE(r_nested.has_value());
  EXPECT_EQ(r_nested.error().render(), "serialization: duplicate key \"class_labels\" in JSON object");
}

// Every float32 field of the JSON form: a finite number that float32 cannot
// hold is refused (it would read as an infinity that JSON cannot write
// back), a number that rounds to the largest float32 reads as it.
TEST(ModelDoc, JsonFloat32FieldsStayWithinRange) {
  const auto doc = nlohmann::json::parse(model_to_json(rich_model()).value());
  using Pointer = nlohmann::json::json_pointer;
  const std::pair<const char*, const char*> fields[] = {
      {"/model/f0", "f0"},
      {"/model/trees/0/1/leaves/3", "leaves"},
      {"/model/grids/0/borders/1", "borders"},
      {"/model/trees/1/0", "alpha"},
      {"/model/schema/objective/tweedie_rho", "tweedie_rho"},
  };
  // 2^128 - 2^103 lies halfway between the largest float32 and 2^128 and
  // rounds (to even) to infinity.
  const double refused[] = {1e300, -1e39, 3.4028235677973366e38};
  for (const auto& [pointer, name] : fields) {
    for (const double value : refused) {
      auto d = doc;
      d[Pointer(pointer)] = value;
      auto r = decode_doc_json(d.dump());
      ASSERT_FALSE(r.has_value()) << pointer << " " << value;
      EXPECT_EQ(r.error().render(), std::string("serialization: invalid value for `") + name +
                                        "`: expected a number within the float32 range");
    }
  }
  // The shortest decimal of the largest float32 is a little above it.
  auto d = doc;
  d[Pointer("/model/trees/1/0")] = 3.4028235e38;
  d[Pointer("/model/trees/0/1/leaves/3")] = -3.4028235677973362e38;
  auto r = decode_doc_json(d.dump());
  ASSERT_TRUE(r.has_value()) << r.error().render();
  EXPECT_EQ(r->trees[1].alpha, std::numeric_limits<float>::max());
  EXPECT_EQ(r->trees[0].tree.leaves[3], -std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace fq::serialize
