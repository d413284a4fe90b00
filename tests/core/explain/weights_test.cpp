/*
 * Checks that build_weights turns a binned reference matrix and the merged cut grids into one
 * weight per cell of each feature. Under product marginals each weight blends the cell's share of
 * rows with a uniform share, and the laplace value sets the mix. Uniform gives equal weights. The
 * joint measure, an invalid laplace and a missing column are refused with fixed messages.
 */
#include "core/explain/weights.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tests/core/explain/model_fixture.h"

namespace fq::explain {
namespace {

using testing::add_tree;
using testing::empty_model;
using testing::reference_of;

TEST(BuildWeights, BlendsEmpiricalAndUniform) {
  engine::Model m = empty_model({5});
  add_tree(m, {{0, 2, false}}, {1, 2});  // cut 1: cells {0}, {1, 2}, {3, 4}
  const MergedGrids grids = MergedGrids::from_model(m).value();
  // Rows per cell: 1 missing, 1 low, 2 high.
  const data::BinnedMatrix x = reference_of(m, {{0, 2, 3, 4}});
  // With laplace 2 over 4 rows, each weight is (count + 2/3) / (4 + 2), which the expression below
  // rewrites; for cell 0 that is (1 + 2/3) / 6 = 5/18.
  const WeightCache w = build_weights(x, grids, RefMeasure::product_marginals(2.0f)).value();
  const double k = 3.0;
  const double p[3] = {0.25, 0.25, 0.5};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(w.w[0][c], (2.0 * p[c] + 1.0 / k) / 3.0, 1e-15);
  const WeightCache u = build_weights(x, grids, RefMeasure::uniform()).value();
  for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(u.w[0][c], 1.0 / 3.0);
  // With no rows every count is 0, so (0 + 1/3) / (0 + 1) gives the uniform 1/3.
  const WeightCache none = build_weights(reference_of(m, {{}}), grids, RefMeasure::product_marginals(1.0f)).value();
  for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(none.w[0][c], 1.0 / 3.0);
}

TEST(BuildWeights, RefusesJointAndBadLaplace) {
  const engine::Model m = empty_model({3});
  const MergedGrids grids = MergedGrids::from_model(m).value();
  const data::BinnedMatrix x = reference_of(m, {{1, 2}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Zero, negative, NaN and infinite laplace values fail only under product marginals; uniform
  // ignores the field.
  for (float bad : {0.0f, -1.0f, nan, inf}) {
    const auto r = build_weights(x, grids, RefMeasure::product_marginals(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), "invalid config: ProductMarginals laplace must be finite and > 0");
    RefMeasure uniform = RefMeasure::uniform();
    uniform.laplace = bad;
    EXPECT_TRUE(build_weights(x, grids, uniform).has_value());
  }
  // The smallest positive float passes: the rule is finite and > 0, with no lower bound.
  EXPECT_TRUE(build_weights(x, grids, RefMeasure::product_marginals(std::numeric_limits<float>::denorm_min())));
  // Marginals count rows, so the feature's column must be there.
  const auto missing = build_weights(reference_of(m, {}), grids, RefMeasure::product_marginals(1.0f));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().render(), "shape mismatch: serve matrix missing column 0 for weights");
  const auto joint = build_weights(x, grids, RefMeasure::joint());
  ASSERT_FALSE(joint.has_value());
  EXPECT_EQ(joint.error().message(),
            "Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/Uniform");
}

}  // namespace
}  // namespace fq::explain
