/*
 * Tests `CatEncoder::encoding_map`. Every level label and every member label must map to that
 * level's encoding, and any other string, compared byte for byte, maps to `base`. The tests also
 * cover encoders with no levels, a label listed in two levels, and enough labels to make the table
 * grow.
 */
#include "core/cat/encoding_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fq::cat {
namespace {

// The second level merges three member labels, including the empty string, under one rare label.
CatEncoder two_levels() {
  CatEncoder e;
  e.base = 8.5f;
  e.levels = {
      CatLevel{"a", {"a"}, 2.0f, 1, 2.0f},
      CatLevel{"__fen_quill_rare__", {"", "b", "c"}, 15.0f, 2, 2.0f},
  };
  return e;
}

TEST(CatEncodingMap, EveryLevelAndMemberLabelElseBase) {
  auto map = two_levels().encoding_map();
  ASSERT_TRUE(map.has_value()) << map.error().render();
  // "a" is both a level label and that level's only member, so it is counted once.
  EXPECT_EQ(map->size(), 5u);  // a, the rare label, "", b, c
  EXPECT_EQ(map->base(), 8.5f);
  struct Case {
    std::string label;
    float encoding;
  };
  const Case cases[] = {
      {"a", 2}, {"__fen_quill_rare__", 15}, {"", 15}, {"b", 15}, {"c", 15},
      {"d", 8.5f}, {"A", 8.5f}, {"a ", 8.5f}, {std::string("a\0", 2), 8.5f}, {"bb", 8.5f},
  };
  for (const Case& c : cases) EXPECT_EQ(map->encode(c.label), c.encoding) << c.label;
}

TEST(CatEncodingMap, NoLevelsEncodesEverythingAsBase) {
  CatEncoder e;
  e.base = -1.25f;
  auto map = e.encoding_map();
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), 0u);
  EXPECT_EQ(map->encode(""), -1.25f);
  EXPECT_EQ(map->encode("a"), -1.25f);
}

TEST(CatEncodingMap, ALabelListedTwiceKeepsItsLastListing) {
  CatEncoder e = two_levels();
  // This adds "z" as a new label and relists "b", so the size grows from 5 to 6 and "b" takes the
  // encoding 30.
  e.levels.push_back(CatLevel{"z", {"b", "z"}, 30.0f, 3, 1.0f});
  auto map = e.encoding_map();
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->encode("b"), 30.0f);
  EXPECT_EQ(map->encode("c"), 15.0f);
  EXPECT_EQ(map->size(), 6u);
}

TEST(CatEncodingMap, ManyLevels) {
  // Enough labels to grow the table several times; each label's encoding
  // is its number, so a lookup that lands on another label shows.
  CatEncoder e;
  e.base = -1.0f;
  for (int i = 0; i < 5000; ++i) {
    const std::string label = "level-" + std::to_string(i);
    // Each label's encoding equals its index, so a wrong slot shows as a wrong number.
    e.levels.push_back(CatLevel{label, {label}, static_cast<float>(i), 1, 1.0f});
  }
  auto map = e.encoding_map();
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(map->encode("level-" + std::to_string(i)), static_cast<float>(i)) << i;
  // Unseen labels of the same shape must fall back to `base`.
  for (int i = 5000; i < 6000; ++i) ASSERT_EQ(map->encode("level-" + std::to_string(i)), -1.0f) << i;
}

}  // namespace
}  // namespace fq::cat
