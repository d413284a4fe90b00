#include "core/engine/serve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace fq::engine {
namespace {

using data::AxisKind;
using data::AxisProvenance;
using data::BorderGrid;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Codes = std::vector<std::vector<std::uint8_t>>;

Model model_with(std::vector<BorderGrid> grids, std::vector<AxisProvenance> provenance) {
  Model m;
  m.grids = std::move(grids);
  m.provenance = std::move(provenance);
  return m;
}

// Without cat_x, column j of x is axis j whatever the axis's kind, binned
// under axis j's own grid: the same 0.5 is bin 1 on axis 0 and bin 2 on
// axis 1.
TEST(ServeBinnedForModel, ColumnsAreAxesByPositionEachUnderItsOwnGrid) {
  const Model m = model_with({BorderGrid{{1.5f, 2.5f}, 4, 0}, BorderGrid{{0.0f}, 3, 0}, BorderGrid{{}, 2, 0}},
                             {{0, AxisKind::numeric()}, {1, AxisKind::numeric()}, {7, AxisKind::categorical_ts(0)}});
  const std::vector<std::vector<float>> x = {{0.5f, 2.5f, 9.0f, kNaN}, {-1.0f, 0.0f, 0.5f, kNaN}, {5, -5, kNaN, 0}};
  auto b = serve_binned_for_model(m, x, 4, std::nullopt);
  ASSERT_TRUE(b.has_value()) << b.error().render();
  EXPECT_EQ(b->n_rows, 4u);
  EXPECT_EQ(b->data, (Codes{{1, 2, 3, 0}, {1, 1, 2, 0}, {1, 1, 0, 1}}));
  EXPECT_EQ(b->grids, m.grids);
  EXPECT_EQ(b->provenance, m.provenance);
  EXPECT_TRUE(m.validate_binned_matrix(*b).has_value());

  // A model without axes scores x of shape (n, 0): the rows come from x's
  // shape, not from a first column.
  const Model none = model_with({}, {});
  for (const std::size_t n : {0u, 3u}) {
    auto empty = serve_binned_for_model(none, {}, n, std::nullopt);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->n_rows, n);
    EXPECT_TRUE(empty->data.empty());
    auto with_cat = serve_binned_for_model(none, {}, n, std::vector<std::vector<std::string>>{});
    ASSERT_TRUE(with_cat.has_value());
    EXPECT_EQ(with_cat->n_rows, n);
  }
}

// The column count is checked before the lengths, and the first short
// column is the one named.
TEST(ServeBinnedForModel, RejectsColumnCountThenLengths) {
  const Model m = model_with({BorderGrid{{0.0f}, 3, 0}, BorderGrid{{0.0f}, 3, 0}, BorderGrid{{0.0f}, 3, 0}},
                             {{0, AxisKind::numeric()}, {1, AxisKind::numeric()}, {2, AxisKind::numeric()}});
  const std::vector<float> three{1, 2, 3}, two{1, 2}, four{1, 2, 3, 4};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> x;
    const char* text;
  };
  const Case cases[] = {
      {"too few columns", {three, three}, "shape mismatch: x has 2 columns, model has 3 features"},
      {"too many columns", {three, three, three, three}, "shape mismatch: x has 4 columns, model has 3 features"},
      {"count before lengths", {three, two}, "shape mismatch: x has 2 columns, model has 3 features"},
      {"no columns", {}, "shape mismatch: x has 0 columns, model has 3 features"},
      {"last column short", {three, three, two}, "shape mismatch: x column 2 len 2 != n_rows 3"},
      {"first differing column named", {three, four, two}, "shape mismatch: x column 1 len 4 != n_rows 3"},
      {"first column sets n_rows", {two, three, three}, "shape mismatch: x column 1 len 3 != n_rows 2"},
  };
  for (const Case& c : cases) {
    auto b = serve_binned_for_model(m, c.x, c.x.empty() ? 0 : c.x[0].size(), std::nullopt);
    ASSERT_FALSE(b.has_value()) << c.name;
    EXPECT_EQ(b.error().render(), c.text) << c.name;
  }
}

// With cat_x, axes find their columns by FeatureId (the position in x), so
// the model's order is rebuilt and extra columns are ignored.
TEST(ServeBinnedForModel, WithCatXAxesAreFoundByIdentifier) {
  const Model m = model_with({BorderGrid{{1.5f, 2.5f}, 4, 0}, BorderGrid{{0.0f}, 3, 0}},
                             {{1, AxisKind::numeric()}, {0, AxisKind::numeric()}});
  const std::vector<std::vector<float>> x = {{-1.0f, 1.0f}, {3.0f, 2.0f}, {kNaN, kNaN}};
  auto b = serve_binned_for_model(m, x, 2, std::vector<std::vector<std::string>>{});
  ASSERT_TRUE(b.has_value()) << b.error().render();
  EXPECT_EQ(b->data, (Codes{{3, 2}, {1, 2}}));
  EXPECT_EQ(b->provenance, m.provenance);
  EXPECT_EQ(serve_binned_for_model(m, x, 2, std::nullopt).error().render(),
            "shape mismatch: x has 3 columns, model has 2 features");
}

}  // namespace
}  // namespace fq::engine
