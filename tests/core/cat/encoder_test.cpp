#include "core/cat/encoder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>

namespace fq::cat {
namespace {

CatEncoder encoder(data::FeatureId raw, data::TsEncodingId id, float base) {
  CatEncoder e;
  e.raw = raw;
  e.id = id;
  e.base = base;
  return e;
}

TEST(CatEncoderStore, FindsTheFirstEncoderOfAFeatureAndEncoding) {
  CatEncoderStore store;
  store.encoders = {encoder(3, 0, 0.5f), encoder(3, 1, 1.5f), encoder(4, 0, 2.5f), encoder(3, 1, 3.5f)};
  struct Case {
    data::FeatureId raw;
    data::TsEncodingId id;
    std::optional<std::size_t> expected;  // index into the store
  };
  constexpr Case cases[] = {
      {3, 0, 0}, {3, 1, 1}, {4, 0, 2}, {4, 1, std::nullopt}, {0, 0, std::nullopt}, {5, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const CatEncoder* found = store.find(c.raw, c.id);
    if (!c.expected) {
      EXPECT_EQ(found, nullptr) << c.raw << "/" << int{c.id};
    } else {
      EXPECT_EQ(found, &store.encoders[*c.expected]) << c.raw << "/" << int{c.id};
    }
  }
  EXPECT_EQ(CatEncoderStore{}.find(0, 0), nullptr);
}

}  // namespace
}  // namespace fq::cat
