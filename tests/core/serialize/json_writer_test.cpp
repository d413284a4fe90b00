#include "core/serialize/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace fq::serialize {
namespace {

TEST(JsonWriter, PrettyLayout) {
  JsonWriter w;
  w.begin_object();
  w.key("format_version");
  w.u64(1);
  w.key("f0");
  w.f32(0.5f);
  w.key("trees");
  w.begin_array();
  w.begin_array();
  w.f32(1.0f);
  w.begin_object();
  w.key("splits");
  w.begin_array();
  w.end_array();
  w.key("m");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_array();
  w.key("kind");
  w.begin_object();
  w.key("CategoricalTS");
  w.begin_object();
  w.key("encoding");
  w.u64(0);
  w.end_object();
  w.end_object();
  w.key("class_labels");
  w.null();
  w.key("ok");
  w.boolean(false);
  w.end_object();
  const std::string expected =
      "{\n"
      "  \"format_version\": 1,\n"
      "  \"f0\": 0.5,\n"
      "  \"trees\": [\n"
      "    [\n"
      "      1.0,\n"
      "      {\n"
      "        \"splits\": [],\n"
      "        \"m\": {}\n"
      "      }\n"
      "    ]\n"
      "  ],\n"
      "  \"kind\": {\n"
      "    \"CategoricalTS\": {\n"
      "      \"encoding\": 0\n"
      "    }\n"
      "  },\n"
      "  \"class_labels\": null,\n"
      "  \"ok\": false\n"
      "}";
  EXPECT_EQ(w.take(), expected);
}

// A sink that makes no room ahead: every append regrows its text.
class StringSink final : public TextSink {
 public:
  void expect(std::size_t /*bytes*/) override {}
  Result<char*> append(std::size_t n) override {
    text.resize(text.size() + n);
    return text.data() + text.size() - n;
  }
  std::string text;
};

// Parts formatted apart and put in place give the bytes of writing them in
// place: one at a time or many at once, as array elements (first and
// later), empty containers and scalars among them, into the writer's own
// text or into a sink. Each text put in place is left empty.
TEST(JsonWriter, NestedFragmentsMatchDirectWriting) {
  const auto part = [](JsonWriter& w, int k) {
    if (k == 3) {
      w.f64(0.25);
      return;
    }
    w.begin_object();
    w.key("id");
    w.u64(static_cast<std::uint64_t>(k));
    w.key("values");
    w.begin_array();
    for (int i = 0; i < k; ++i) w.f32(static_cast<float>(i) + 0.5f);
    w.end_array();
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.end_object();
  };
  const auto apart = [&](std::size_t depth, int k) {
    JsonWriter p = JsonWriter::nested(depth, "left over");
    part(p, k);
    return p.take();
  };
  enum class Way { Direct, OneByOne, AfterADirectOne, AllAtOnce, SinkOneByOne, SinkAllAtOnce };
  const auto document = [&](Way way) {
    const bool into_sink = way == Way::SinkOneByOne || way == Way::SinkAllAtOnce;
    StringSink sink;
    JsonWriter w = into_sink ? JsonWriter(sink) : JsonWriter();
    w.begin_object();
    w.key("head");
    part(w, 2);
    w.key("tables");
    w.begin_array();
    std::vector<std::string> texts;
    for (int k = 0; k < 5; ++k) {
      if (way == Way::Direct || (way == Way::AfterADirectOne && k == 0)) {
        part(w, k);
      } else if (way == Way::OneByOne || way == Way::SinkOneByOne) {
        std::vector<std::string> one{apart(2, k)};
        EXPECT_TRUE(w.fragments(one).has_value());
        EXPECT_EQ(one[0], "");
      } else {
        texts.push_back(apart(2, k));
      }
    }
    EXPECT_TRUE(w.fragments(texts).has_value());
    for (const std::string& t : texts) EXPECT_EQ(t, "");
    w.end_array();
    w.key("tail");
    w.begin_array();
    w.end_array();
    w.end_object();
    if (!into_sink) return w.take();
    EXPECT_TRUE(w.finish().has_value());
    return sink.text;
  };
  const std::string direct = document(Way::Direct);
  EXPECT_NE(direct.find("\n    {\n      \"id\": 0,\n      \"values\": [],\n"), std::string::npos);
  for (Way way : {Way::OneByOne, Way::AfterADirectOne, Way::AllAtOnce, Way::SinkOneByOne, Way::SinkAllAtOnce})
    EXPECT_EQ(document(way), direct) << static_cast<int>(way);

  // Many at once only go inside a container, never after a key.
  std::vector<std::string> one{"1"};
  JsonWriter top;
  EXPECT_FALSE(top.fragments(one).has_value());
  JsonWriter keyed;
  keyed.begin_object();
  keyed.key("k");
  EXPECT_FALSE(keyed.fragments(one).has_value());
}

TEST(JsonWriter, FloatsAndStrings) {
  JsonWriter w;
  w.begin_array();
  w.f32(0.1f);
  w.f64(0.1);
  w.f32(1e20f);
  w.f64(-0.0);
  w.f64(std::numeric_limits<double>::quiet_NaN());
  w.f32(-std::numeric_limits<float>::infinity());
  w.i64(-3);
  w.string("a\"b\\c\n\x01\u00e9");
  w.end_array();
  const std::string text = w.take();
  EXPECT_EQ(text,
            "[\n  0.1,\n  0.1,\n  100000000000000000000.0,\n  -0.0,\n  null,\n  null,\n  -3,\n"
            "  \"a\\\"b\\\\c\\n\\u0001\u00e9\"\n]");
  // A JSON reader gets back the float32 and float64 values bit for bit.
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(static_cast<float>(parsed[0].get<double>()), 0.1f);
  EXPECT_EQ(parsed[1].get<double>(), 0.1);
  EXPECT_EQ(parsed[7].get<std::string>(), "a\"b\\c\n\x01\u00e9");
}

// Arrays written whole give the bytes of writing each element: empty, one
// element, more than one batch, non-finite values, at depth.
TEST(JsonWriter, NumberArraysMatchElementByElement) {
  std::vector<double> many;
  for (int i = 0; i < 600; ++i) many.push_back(i % 7 == 0 ? static_cast<double>(i) : 1.0 / (i + 1) - 0.25);
  many[5] = std::numeric_limits<double>::quiet_NaN();
  many[300] = -std::numeric_limits<double>::infinity();
  many[301] = -0.0;
  many[302] = 1e300;
  many[303] = std::numeric_limits<double>::denorm_min();
  const std::vector<std::vector<double>> arrays = {{}, {2.5}, many};
  for (const auto& v : arrays) {
    const std::vector<float> floats(v.begin(), v.end());
    JsonWriter whole;
    JsonWriter each;
    for (JsonWriter* w : {&whole, &each}) {
      w->begin_object();
      w->key("a");
      w->begin_array();
      w->u64(1);
    }
    whole.f64s(v);
    whole.f32s(floats);
    each.begin_array();
    for (double x : v) each.f64(x);
    each.end_array();
    each.begin_array();
    for (float x : floats) each.f32(x);
    each.end_array();
    for (JsonWriter* w : {&whole, &each}) {
      w->end_array();
      w->end_object();
    }
    EXPECT_EQ(whole.take(), each.take()) << v.size();
  }
}

}  // namespace
}  // namespace fq::serialize
