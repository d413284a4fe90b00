/*
 * Tests `CatEncoderStore::find`, `CatEncoder::border_grid` and `level_before` with table-driven
 * cases built from small helpers. `find` must return the first encoder matching both the raw
 * feature and the encoding id. `border_grid` must sort levels by encoding, place a border only
 * where the bin changes, reserve bin 0 for missing values and reject inconsistent levels with
 * exact messages. `level_before` must give a strict order by encoding, then by label bytes.
 */
#include "core/cat/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace fq::cat {
namespace {

// Builds an encoder with no levels. Tests add levels where they need them.
CatEncoder encoder(data::FeatureId raw, data::TsEncodingId id, float base) {
  CatEncoder e;
  e.raw = raw;
  e.id = id;
  e.base = base;
  return e;
}

TEST(CatEncoderStore, FindsTheFirstEncoderOfAFeatureAndEncoding) {
  CatEncoderStore store;
  // The pair (3, 1) appears at indices 1 and 3, so a correct lookup must stop at index 1.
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

// Each test level's only member label is its own label.
CatLevel level(std::string label, float encoding, std::uint8_t bin) {
  return CatLevel{label, {label}, encoding, bin, 1.0f};
}

TEST(CatBorderGrid, MidpointsWhereTheBinChanges) {
  struct Case {
    const char* name;
    std::vector<CatLevel> levels;
    std::vector<float> borders;
  };
  // 2^-23 is the float spacing in [1, 2), so 1 + u, 1 + 2u and 1 + 3u are consecutive floats.
  const float u = 0x1p-23f;
  const Case cases[] = {
      {"no levels", {}, {}},
      {"one bin", {level("a", 3, 1), level("b", 3, 1), level("c", 7, 1)}, {}},
      // Stored out of order: sorted by encoding first. (1 + 4) / 2, (4 + 10) / 2.
      {"unsorted", {level("c", 10, 3), level("a", 1, 1), level("b", 4, 2)}, {2.5f, 7}},
      {"shared bin", {level("a", -2, 1), level("b", -1, 1), level("c", 1, 2)}, {0}},
      // The midpoint of 1 + u and 1 + 2u rounds (to even) onto 1 + 2u; the
      // lower encoding keeps the upper one in its own bin.
      {"adjacent floats", {level("p", 1 + u, 1), level("c", 1 + 2 * u, 2)}, {1 + u}},
      // Both midpoints round onto 1 + 2u: taken literally the borders would
      // repeat.
      {"three adjacent", {level("a", 1 + u, 1), level("b", 1 + 2 * u, 2), level("c", 1 + 3 * u, 3)}, {1 + u, 1 + 2 * u}},
  };
  for (const Case& c : cases) {
    CatEncoder e = encoder(1, 0, 0.0f);
    e.levels = c.levels;
    auto grid = e.border_grid();
    ASSERT_TRUE(grid.has_value()) << c.name << ": " << grid.error().render();
    EXPECT_EQ(grid->borders, c.borders) << c.name;
    // One bin per gap between borders, plus the missing bin 0. For example, "unsorted" has 2
    // borders, giving 4 bins: 0 for missing and 1 to 3 for the levels.
    EXPECT_EQ(grid->n_bins, c.borders.size() + 2) << c.name;
    EXPECT_EQ(grid->missing_bin, 0) << c.name;
    // Binning each level's own encoding must land on the bin it was assigned, which checks where
    // the borders fall.
    for (const CatLevel& l : c.levels) EXPECT_EQ(data::bin(l.encoding, *grid).value(), l.bin) << c.name << " " << l.label;
  }
}

TEST(CatBorderGrid, RefusesInconsistentLevels) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<CatLevel> levels;
    const char* message;
  };
  const Case cases[] = {
      {{level("x", kNaN, 1)}, "invalid input: categorical encoder 3/1 has non-finite encoding for `x`"},
      {{level("a", 1, 1), level("y", kInf, 2)}, "invalid input: categorical encoder 3/1 has non-finite encoding for `y`"},
      {{level("z", 1, 0)}, "invalid input: categorical encoder 3/1 assigned reserved bin 0 to `z`"},
      {{level("a", 1, 1), level("b", 2, 0)}, "invalid input: categorical encoder 3/1 assigned reserved bin 0 to `b`"},
      {{level("a", 1, 2), level("b", 2, 1)},
       "invalid input: categorical encoder bins must be non-decreasing in encoding order"},
      {{level("a", 1, 1), level("b", 1, 2)}, "invalid input: categorical encoder split tied encodings across bins"},
      // -0 and +0 are one value to a border grid.
      {{level("a", -0.0f, 1), level("b", 0.0f, 2)}, "invalid input: categorical encoder split tied encodings across bins"},
  };
  for (const Case& c : cases) {
    CatEncoder e = encoder(3, 1, 0.0f);
    e.levels = c.levels;
    auto grid = e.border_grid();
    ASSERT_FALSE(grid.has_value()) << c.message;
    EXPECT_EQ(grid.error().render(), c.message);
  }
}

// The expected order puts -0 before +0, even though a border grid treats them as one value.
TEST(CatLevelOrder, EncodingByTotalOrderThenLabelBytes) {
  // Each level sorts before the next.
  const std::vector<CatLevel> ascending{
      level("z", -1, 1), level("b", -0.0f, 1), level("a", 0.0f, 1), level("", 2, 1), level("a", 2, 1),
      level("\xc3\xa9", 2, 1),  // bytes above ASCII sort after it
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // Equal indices must give false, which checks that the order is strict.
      EXPECT_EQ(level_before(ascending[i], ascending[j]), i < j) << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace fq::cat
