#include "core/serialize/model_walk.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/serialize/binary_walk.h"
#include "core/serialize/model_doc.h"

namespace fq::serialize {
namespace {

using F32 = std::numeric_limits<float>;
using F64 = std::numeric_limits<double>;

// Values an encoder or decoder fault would change: the variable-length
// boundaries 250/251 and the widest values, a negative zero, the largest and
// smallest floats, escapes and multi-byte UTF-8.
constexpr std::array<std::uint8_t, 5> kU8{255, 1, 250, 251, 128};
constexpr std::array<std::uint16_t, 5> kU16{65535, 251, 250, 256, 1};
constexpr std::array<std::uint32_t, 7> kU32{4294967295u, 65536, 65535, 251, 250, 1, 123456789};
constexpr std::array<float, 8> kF32{-0.0f, F32::max(), -F32::max(), F32::denorm_min(),
                                    F32::min(), 0.1f, -1.0f / 3.0f, 16777216.0f};
constexpr std::array<double, 7> kF64{-0.0, F64::max(), -F64::min(), F64::denorm_min(), 0.1, -1.0 / 3.0, 1e-300};
constexpr std::array<std::string_view, 6> kStrings{
    "naïve café", "日本語", "\xF0\x9F\x98\x80 emoji", "quote \" backslash \\", "tab\tnewline\n", "\x01\x1F control"};

template <class T>
bool same_bits(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, float>) return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  if constexpr (std::is_same_v<T, double>) return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  return a == b;
}

// Fills every field the walk visits, so a field added to a walk is covered
// here without a change. Each value differs from the one the field held (the
// default a reader that skipped it would leave) and, type by type, from the
// value before it. Top-level sequences get 300 elements (a length past the
// 251 marker), nested ones 2 (or 0 when `sparse`, which also leaves every
// option absent). The n-th value of each enum is variant (seed + n) modulo
// its variant count. A field with a check keeps the one value readers
// accept.
class Fill {
 public:
  Fill(std::size_t seed, bool sparse) : seed_(seed), sparse_(sparse) {}

  // The variants chosen for each enum, and its variant count.
  std::map<std::string, std::set<std::size_t>> chosen;
  std::map<std::string, std::size_t> n_variants;

  template <class... T>
  Status record(Field<T>... fields) {
    return each_field([&](auto f) { return f.check != nullptr ? f.check(f.value) : value(f.value); }, fields...);
  }
  template <class A, class B>
  Status pair(Field<A> first, Field<B> second) {
    return record(first, second);
  }
  template <class Tag, class Body>
  Status variant(Tag& tag, std::string_view type, std::span<const std::string_view> names, const Body& body) {
    const std::string key(type);
    const std::size_t i = (seed_ + visits_[key]++) % names.size();
    chosen[key].insert(i);
    n_variants[key] = names.size();
    tag = static_cast<Tag>(i);
    return body(*this);
  }

  Status value(std::uint8_t& x) { return next(kU8, u8_, x); }
  Status value(std::uint16_t& x) { return next(kU16, u16_, x); }
  Status value(std::uint32_t& x) { return next(kU32, u32_, x); }
  Status value(float& x) { return next(kF32, f32_, x); }
  Status value(double& x) { return next(kF64, f64_, x); }
  Status value(bool& x) {
    x = !x;
    return {};
  }
  Status value(std::string& x) {
    x = kStrings[strings_++ % kStrings.size()];
    return {};
  }
  template <class T>
  Status value(std::vector<T>& items) {
    const std::size_t n = depth_ == 0 ? 300 : (sparse_ ? 0 : 2);
    ++depth_;
    items.assign(n, T{});
    for (T& x : items) FQ_TRY(value(x));
    --depth_;
    return {};
  }
  template <class T, std::size_t N>
  Status value(std::array<T, N>& items) {
    for (T& x : items) FQ_TRY(value(x));
    return {};
  }
  template <class T>
  Status value(std::optional<T>& x) {
    x.reset();
    if (sparse_) return {};
    return value(x.emplace());
  }
  template <class T>
  Status value(T& x) {
    return walk(*this, x);
  }

 private:
  template <class T, std::size_t N>
  static Status next(const std::array<T, N>& pool, std::size_t& used, T& x) {
    T v = pool[used++ % N];
    if (same_bits(v, x)) v = pool[used++ % N];
    x = v;
    return {};
  }

  std::size_t seed_;
  bool sparse_;
  std::size_t depth_ = 0;
  std::map<std::string, std::size_t> visits_;
  std::size_t u8_ = 0, u16_ = 0, u32_ = 0, f32_ = 0, f64_ = 0, strings_ = 0;
};

// Both forms give back what they were given, and writing that again gives
// the same bytes and text. The documents are not valid models (the walk does
// not know the model's rules), so they go through the reading and writing
// alone.
TEST(ModelWalk, EveryFieldRoundTripsThroughBothForms) {
  std::map<std::string, std::set<std::size_t>> chosen;
  std::map<std::string, std::size_t> n_variants;
  for (const bool sparse : {false, true}) {
    for (std::size_t seed = 0; seed < 6; ++seed) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << (sparse ? " sparse" : " full"));
      Fill fill(seed, sparse);
      ModelDoc doc;
      ASSERT_TRUE(walk(fill, doc).has_value());
      ASSERT_EQ(doc.model.trees.size(), 300u);
      ASSERT_EQ(doc.model.schema.cat_encoders.encoders.size(), 300u);
      ASSERT_EQ(doc.model.correction.has_value(), !sparse);

      const std::vector<std::uint8_t> bytes = encode_doc(doc);
      const auto from_bytes = read_doc(bytes);
      ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error().render();
      EXPECT_EQ(from_bytes->model, doc.model);
      EXPECT_EQ(encode_doc(*from_bytes), bytes);

      const std::string text = encode_doc_json(doc);
      const auto from_text = read_doc_json(text);
      ASSERT_TRUE(from_text.has_value()) << from_text.error().render();
      EXPECT_EQ(from_text->model, doc.model);
      EXPECT_EQ(encode_doc_json(*from_text), text);
      EXPECT_EQ(encode_doc(*from_text), bytes);

      for (const auto& [type, variants] : fill.chosen) chosen[type].insert(variants.begin(), variants.end());
      n_variants.insert(fill.n_variants.begin(), fill.n_variants.end());
    }
  }
  const std::set<std::string> enums{"AxisKind", "CatTarget", "ExactnessMode", "LeakageScheme", "Link", "LossId", "Smooth"};
  std::set<std::string> reached;
  for (const auto& [type, n] : n_variants) {
    reached.insert(type);
    EXPECT_EQ(chosen[type].size(), n) << type;
  }
  EXPECT_EQ(reached, enums);
}

// The field order of the categorical encoders, written out by hand from the
// document layout: a round trip cannot see two fields swapped in the walk.
TEST(ModelWalk, CategoricalEncodersInDocumentOrder) {
  ModelDoc doc;
  engine::Model& m = doc.model;
  m.f0 = 0.5f;
  m.grids = {data::BorderGrid{{}, 2, 0}};
  m.provenance = {{0, data::AxisKind::numeric()}};
  m.schema.feature_names = {"x"};
  m.schema.feature_kinds = {data::AxisKind::numeric()};
  cat::CatEncoder ordered;
  ordered.raw = 300;
  ordered.id = 2;
  ordered.levels = {cat::CatLevel{"a", {"a", "b"}, 0.5f, 1, 2.0f}};
  ordered.base = -1.0f;
  ordered.config = {{cat::LeakageScheme::Kind::Ordered, 4}, {cat::Smooth::Kind::Fixed, 1.5f}, cat::CatTarget::LogMean,
                    16, 2, 0.0f};
  cat::CatEncoder kfold;
  kfold.raw = 1;
  kfold.base = 0.25f;
  kfold.config = {{cat::LeakageScheme::Kind::KFold, 5}, {cat::Smooth::Kind::Auto, 0.0f}, cat::CatTarget::Mean, 1, 0,
                  10.0f};
  cat::CatEncoder loo;
  loo.raw = 2;
  loo.id = 1;
  loo.config = {{cat::LeakageScheme::Kind::LeaveOneOut, 5}, {cat::Smooth::Kind::Auto, 0.0f}, cat::CatTarget::Mean,
                70000, 251, 1.0f};
  m.schema.cat_encoders.encoders = {ordered, kfold, loo};

  const std::vector<std::uint8_t> expected{
      0x01, 0x02, 0x00, 0x00, 0x00, 0x3F,  // versions, f0
      0x00, 0x01, 0x00, 0x02, 0x00,        // no trees, one grid
      0x01, 0x00, 0x00, 0x00, 0x00,        // provenance, link, mode
      0x01, 0x01, 'x', 0x01, 0x00,         // names, kinds
      0x03,                                // three encoders
      // raw 300, id 2, one level: "a", ["a", "b"], 0.5, bin 1, weight 2
      0xFB, 0x2C, 0x01, 0x02, 0x01, 0x01, 'a', 0x02, 0x01, 'a', 0x01, 'b', 0x00, 0x00, 0x00, 0x3F, 0x01, 0x00, 0x00,
      0x00, 0x40,
      // base -1; Ordered {n_perms 4}, Fixed {m 1.5}, LogMean, 16, 2, 0
      0x00, 0x00, 0x80, 0xBF, 0x00, 0x04, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x01, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00,
      // raw 1, id 0, no levels, base 0.25; KFold {k 5}, Auto, Mean, 1, 0, 10
      0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3E, 0x01, 0x05, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x41,
      // raw 2, id 1, no levels, base 0; LeaveOneOut, Auto, Mean, 70000, 251, 1
      0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0xFC, 0x70, 0x11, 0x01, 0x00, 0xFB, 0xFB, 0x00,
      0x00, 0x00, 0x80, 0x3F,
      0x00, 0x00, 0x00, 0x00,  // no labels, Identity, SquaredError, no rho
      0x02, 0x00,              // schema_version, no correction
  };
  EXPECT_EQ(encode_doc(doc), expected);
  EXPECT_EQ(read_doc(expected).value().model, m);

  const auto expected_json = nlohmann::ordered_json::parse(R"({"encoders": [
    {"raw": 300, "id": 2,
     "levels": [{"label": "a", "members": ["a", "b"], "encoding": 0.5, "bin": 1, "weight": 2.0}],
     "base": -1.0,
     "config": {"leakage": {"Ordered": {"n_perms": 4}}, "smooth": {"Fixed": {"m": 1.5}}, "target": "LogMean",
                "target_borders": 16, "one_hot_max_size": 2, "min_data_per_group": 0.0}},
    {"raw": 1, "id": 0, "levels": [], "base": 0.25,
     "config": {"leakage": {"KFold": {"k": 5}}, "smooth": "Auto", "target": "Mean",
                "target_borders": 1, "one_hot_max_size": 0, "min_data_per_group": 10.0}},
    {"raw": 2, "id": 1, "levels": [], "base": 0.0,
     "config": {"leakage": "LeaveOneOut", "smooth": "Auto", "target": "Mean",
                "target_borders": 70000, "one_hot_max_size": 251, "min_data_per_group": 1.0}}
  ]})");
  const std::string text = encode_doc_json(doc);
  // Ordered objects compare their keys in order.
  EXPECT_EQ(nlohmann::ordered_json::parse(text)["model"]["schema"]["cat_encoders"], expected_json);
  EXPECT_EQ(read_doc_json(text).value().model, m);
}

// The binary reader refuses a count the remaining bytes cannot hold before
// it makes room for the elements; the fewest bytes of an element follow from
// its walk.
TEST(ModelWalk, FewestBytesOfAnElement) {
  EXPECT_EQ(min_bytes<engine::ScaledTree>(), 4u + 1 + 32 + 1);
  EXPECT_EQ(min_bytes<engine::Split>(), 3u);
  EXPECT_EQ(min_bytes<data::BorderGrid>(), 3u);
  EXPECT_EQ(min_bytes<data::AxisProvenance>(), 2u);
  EXPECT_EQ(min_bytes<engine::CorrectionTable>(), 4u);
  EXPECT_EQ(min_bytes<double>(), 8u);
  // raw, id, levels, base (4), then three enums, two counts and a float (4).
  EXPECT_EQ(min_bytes<cat::CatEncoder>(), 1u + 1 + 1 + 4 + 3 + 2 + 4);
  EXPECT_EQ(min_bytes<cat::CatLevel>(), 1u + 1 + 4 + 1 + 4);
}

}  // namespace
}  // namespace fq::serialize
