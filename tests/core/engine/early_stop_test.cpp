/*
 * Tests three parts of early stopping. carve_validation_rows holds back a fraction of rows chosen
 * by a seeded hash key and returns sorted train and validation lists. EarlyStopping judges each
 * evaluated score against the best so far, with patience counted in trees. deviance_for_rows
 * computes a loss's deviance over a listed subset of rows.
 */
#include "core/engine/early_stop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/loss/make_loss.h"
#include "tests/core/splitmix.h"

namespace fq::engine {
namespace {

using fq::testing::kGoldenRatio;
using fq::testing::kItemStride;
using fq::testing::splitmix;

// The rows whose keys sort first, computed here from the key formula.
std::vector<std::uint32_t> first_by_key(std::uint32_t n, std::uint64_t seed, std::size_t k) {
  // Each row's key is a splitmix of the seed mixed with the row index. Pairs sort by key, then by
  // row on ties. The first k rows are sorted back into index order to match the split's validation
  // list.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  for (std::uint32_t j = 0; j < n; ++j) {
    keyed.emplace_back(splitmix(seed ^ 0xBA1A82D6040C1381ULL ^ (j * 0x94D049BB133111EBULL)), j);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(keyed[i].second);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CarveValidationRows, SizesAndTheRowsHeldBack) {
  struct Case {
    std::uint32_t n;
    float fraction;
    std::size_t held;
  };
  // 0.2 as float32 is a little above 0.2: 10 rows hold back ceil(2.00000003) = 3.
  const Case cases[] = {{2, 0.5f, 1}, {2, 0.01f, 1}, {2, 0.999f, 1}, {10, 0.999f, 9}, {10, 0.2f, 3}, {1000, 0.2f, 201}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const RowSplit split = carve_validation_rows(c.n, c.fraction, 17).value();
    ASSERT_TRUE(split.validation.has_value());
    EXPECT_EQ(*split.validation, first_by_key(c.n, 17, c.held));
    EXPECT_EQ(split.train.size() + split.validation->size(), c.n);
    EXPECT_TRUE(std::is_sorted(split.train.begin(), split.train.end()));
    for (const std::uint32_t r : split.train) {
      EXPECT_FALSE(std::binary_search(split.validation->begin(), split.validation->end(), r));
    }
  }
  // Without a fraction, every row trains, in index order.
  const RowSplit all = carve_validation_rows(5, std::nullopt, 17).value();
  EXPECT_EQ(all.train, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(all.validation.has_value());
  EXPECT_EQ(carve_validation_rows(1, 0.5f, 17).error().render(),
            "invalid config: validation_fraction requires at least two rows");
}

TEST(EarlyStopping, StrictImprovementAndPatienceCountedInTrees) {
  // Starts from a best score of 10 with a patience of 2 trees.
  EarlyStopping s(10.0, 2);
  using V = EarlyStopping::Verdict;
  EXPECT_EQ(s.after_iteration(9.0, 1), V::Improved);
  EXPECT_EQ(s.after_iteration(9.0, 2), V::NoBetter);  // equal is no improvement
  // NaN does not improve either, and two trees without improvement since the best at tree 1 use up
  // the patience.
  EXPECT_EQ(s.after_iteration(std::nan(""), 3), V::Stop);
  EXPECT_EQ(s.best_trees(), 1u);
  EarlyStopping never(1.0, 1);
  // 1.0 does not beat the starting 1.0, and one tree already uses the patience of 1, so the best
  // count stays 0.
  EXPECT_EQ(never.after_iteration(1.0, 1), V::Stop);
  EXPECT_EQ(never.best_trees(), 0u);
}

TEST(DevianceForRows, GathersTheListedRowsInOrder) {
  const auto se = loss::make_loss(loss::LossId::SquaredError, 0.0f).value();
  const std::vector<float> y = {1, 2, 3, 4}, raw = {0, 0, 5, 4}, w = {1, 1, 2, 1};
  const std::vector<std::uint32_t> rows = {2, 0};
  // (2 * 4 + 1 * 1) / 3: the squared-error deviance is a weighted mean.
  const auto want = se->deviance(std::vector<float>{3, 1}, std::vector<float>{5, 0}, std::vector<float>{2, 1});
  // Rows are gathered in the listed order: rows 2 then 0 give y {3, 1}, raw {5, 0} and weights {2,
  // 1}.
  EXPECT_EQ(deviance_for_rows(*se, y, raw, w, rows).value(), static_cast<double>(want.value()));
  // Row 4 is past the four rows given.
  const std::vector<std::uint32_t> beyond = {4};
  EXPECT_EQ(deviance_for_rows(*se, y, raw, w, beyond).error().render(),
            "internal bug: GreedySelect y eval row escaped");
}

}  // namespace
}  // namespace fq::engine
