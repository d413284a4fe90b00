#include "core/serialize/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fq::serialize {
namespace {

TEST(ParseJson, ReadsOneDocument) {
  auto doc = parse_json(" {\"a\": [1, 2.5, null], \"b\": {\"c\": \"x\"}} \n");
  ASSERT_TRUE(doc.has_value()) << doc.error().render();
  EXPECT_EQ((*doc)["a"][1].get<double>(), 2.5);
  EXPECT_EQ((*doc)["b"]["c"].get<std::string>(), "x");
  // The same key in different objects is fine.
  EXPECT_TRUE(parse_json("{\"a\": {\"a\": 1}, \"b\": {\"a\": 2}}").has_value());
}

TEST(ParseJson, RefusesBadDocumentsAsSerializationErrors) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(at_limit).has_value());
  const std::pair<std::string, const char*> cases[] = {
      {"{\"a\": 1, \"a\": 2}", "duplicate key \"a\" in JSON object"},
      {"{\"o\": {\"k\": 1, \"k\": 1}}", "duplicate key \"k\" in JSON object"},
      {deep, "JSON nesting deeper than 64 levels"},
      {"{} x", nullptr},
      {"{\"a\": }", nullptr},
      {"", nullptr},
      {"[1, 2", nullptr},
      {"\"\xC0\x80\"", nullptr},
      // A NUL byte is not the end of the text: the parser alone would stop
      // there and accept the first document.
      {std::string("{}\0 junk", 7), "JSON text holds a NUL character at byte 2"},
      {std::string("{\"a\": \"x\0y\"}", 12), "JSON text holds a NUL character at byte 8"},
      {std::string("\0", 1), "JSON text holds a NUL character at byte 0"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = parse_json(text);
    ASSERT_FALSE(doc.has_value()) << text.substr(0, 40);
    EXPECT_EQ(doc.error().kind(), CoreError::Kind::Serialization);
    if (message != nullptr) {
      EXPECT_EQ(doc.error().message(), message);
    }
  }
}

TEST(ParseJson, ARuleChoosesWhichRepeatedKeysAreRefused) {
  // The rule sees the steps from the root to the repeated key.
  std::vector<std::string> seen;
  const auto rule = [&](std::span<const JsonStep> path) {
    std::string p;
    for (const JsonStep& s : path) {
      if (s.array) {
        p += '[';
        p += std::to_string(s.index);
        p += ']';
      } else {
        p += '.';
        p += s.key;
      }
    }
    seen.push_back(p);
    return path.size() == 1;
  };
  EXPECT_TRUE(parse_json(R"({"a": [1, {"b": 2}, [{"k": 1, "k": 2}]]})", rule).has_value());
  EXPECT_EQ(seen, std::vector<std::string>{".a[2][0].k"});
  const auto top = parse_json(R"({"a": 1, "a": 2})", rule);
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().message(), "duplicate key \"a\" in JSON object");
  // A tolerated repetition keeps the last value.
  EXPECT_EQ(parse_json(R"({"o": {"k": 1, "k": 2}})", rule).value()["o"]["k"].get<int>(), 2);
}

}  // namespace
}  // namespace fq::serialize
