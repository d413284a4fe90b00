/*
 * Checks that ObliviousTree::try_new rejects bad split lists with exact error texts and keeps
 * valid ones as given. The first test runs the rejection cases against one provenance table. Those
 * cases are built so that each is caught by a different check, which shows the order the checks
 * run in. The second test builds trees of depth 1, 2 and 3 and expects the depth to equal the
 * split count, with splits and leaves stored unchanged.
 */
#include "core/engine/tree.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace fq::engine {
namespace {

using data::AxisKind;
using data::AxisProvenance;

// The full rendering of the FeatureBudget invariant error, matching the text in error_test; every
// count or raw-feature rejection expects exactly this line.
constexpr char kBudget[] = "invariant violated: FeatureBudget (I1: depth-3, \u22643 distinct raw features)";

// Construction checks, in order: 1 to 3 splits, every split axis present in
// the provenance, then one raw feature per split.
TEST(ObliviousTreeTryNew, ChecksSplitCountAxesAndRawFeaturesInOrder) {
  // Axes 0 and 1 are two encodings of raw feature 4; axes 2, 3, 4 read raw
  // features 5, 6, 7.
  const std::vector<AxisProvenance> provenance = {{4, AxisKind::categorical_ts(0)},
                                                  {4, AxisKind::categorical_ts(1)},
                                                  {5, AxisKind::numeric()},
                                                  {6, AxisKind::numeric()},
                                                  {7, AxisKind::numeric()}};
  // The name is only streamed into failure messages; text is the expected render() of the returned
  // error.
  struct Case {
    const char* name;
    std::vector<Split> splits;
    const char* text;
  };
  // "four splits, one axis absent" still expects kBudget, so the count check runs before the axis
  // lookup. The case "absent axis before the repeated raw feature" reuses raw feature 4 through
  // axes 0 and 1, yet expects the axis message, so the axis check runs before the raw-feature
  // check.
  const Case cases[] = {
      {"no splits", {}, kBudget},
      {"four splits", {{0, 1, false}, {2, 1, false}, {3, 1, false}, {4, 1, false}}, kBudget},
      {"four splits, one axis absent", {{0, 1, false}, {2, 1, false}, {3, 1, false}, {9, 1, false}}, kBudget},
      {"axis beyond provenance", {{2, 1, false}, {5, 1, false}}, "internal bug: split axis 5 absent from provenance"},
      {"absent axis before the repeated raw feature",
       {{0, 1, false}, {1, 1, false}, {7, 1, false}},
       "internal bug: split axis 7 absent from provenance"},
      {"two axes of one raw feature", {{0, 1, false}, {1, 2, true}}, kBudget},
      {"one axis twice", {{3, 1, false}, {3, 2, false}}, kBudget},
  };
  for (const Case& c : cases) {
    // Leaves are passed empty because every case here must fail before leaves matter.
    const auto t = ObliviousTree::try_new(c.splits, {}, provenance);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error().render(), c.text) << c.name;
  }
}

TEST(ObliviousTreeTryNew, ValidTreesKeepSplitsAndLeavesWithDepthEqualToSplits) {
  // Axis 4 is absent here, so every accepted split uses axes 0 to 3, and no accepted case reads
  // one raw feature twice.
  const std::vector<AxisProvenance> provenance = {{4, AxisKind::categorical_ts(0)},
                                                  {4, AxisKind::categorical_ts(1)},
                                                  {5, AxisKind::numeric()},
                                                  {6, AxisKind::numeric()}};
  // Eight values is the leaf count for depth 3; the shorter trees get the same full array back,
  // zero tail included.
  const std::array<float, 8> leaves = {1, -2, 3, -4, 0, 0, 0, 0};
  struct Case {
    std::vector<Split> splits;
    int depth;
  };
  const Case cases[] = {
      {{{3, 0, true}}, 1},
      {{{1, 3, true}, {2, 1, false}}, 2},
      {{{2, 1, false}, {0, 7, false}, {3, 2, true}}, 3},
  };
  for (const Case& c : cases) {
    const auto t = ObliviousTree::try_new(c.splits, leaves, provenance);
    // gtest evaluates the streamed message only when the assertion fails, so t.error() is read
    // only when there is an error.
    ASSERT_TRUE(t.has_value()) << c.depth << ": " << t.error().render();
    EXPECT_EQ(t->depth, c.depth);
    EXPECT_EQ(t->splits, c.splits);
    EXPECT_EQ(t->leaves, leaves);
  }
}

}  // namespace
}  // namespace fq::engine
