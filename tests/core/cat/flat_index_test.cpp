#include "core/cat/flat_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace fq::cat::detail {
namespace {

// Against a std::unordered_map doing the same numbering: ids by first
// appearance, through many growths, with keys that collide in their low
// bits (multiples of 2^32) and repeat.
TEST(CatFlatIndex, NumbersKeysByFirstAppearance) {
  std::mt19937_64 gen(5);
  FlatIndex<std::uint64_t> index;
  std::unordered_map<std::uint64_t, std::uint32_t> reference;
  std::vector<std::uint64_t> keys;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t key = (i % 3 == 0) ? (gen() % 4000) << 32 : gen() % 9000;
    keys.push_back(key);
    const auto expected = reference.emplace(key, static_cast<std::uint32_t>(reference.size())).first->second;
    ASSERT_EQ(index.intern(key), expected) << i;
  }
  EXPECT_EQ(index.size(), reference.size());
  for (const auto& [key, id] : reference) {
    ASSERT_EQ(index.find(key), id);
    ASSERT_EQ(index.key(id), key);
  }
  for (std::uint64_t absent : {9000ULL, 4000ULL << 32, ~0ULL}) EXPECT_EQ(index.find(absent), index.npos);
}

TEST(CatFlatIndex, StringKeysCompareByBytes) {
  FlatIndex<std::string> index;
  EXPECT_EQ(index.find("a"), index.npos);  // empty index
  const std::string labels[] = {"", "a", std::string("a\0", 2), "A", "ab", "a"};
  const std::uint32_t expected[] = {0, 1, 2, 3, 4, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(index.intern(labels[i]), expected[i]) << i;
  EXPECT_EQ(index.size(), 5u);
  EXPECT_EQ(index.find(std::string("a\0", 2)), 2u);
  EXPECT_EQ(index.find("b"), index.npos);
}

}  // namespace
}  // namespace fq::cat::detail
