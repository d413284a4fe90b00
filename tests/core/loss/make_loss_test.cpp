/*
 * Tests make_loss. It checks that each id yields a loss tagged with that id, and that rho reaches
 * only Tweedie, which rejects 2 with a config error while Poisson ignores a NaN rho. It also
 * checks that asking for Softmax produces an Internal error.
 */
#include "core/loss/make_loss.h"

#include <gtest/gtest.h>

#include <limits>

namespace fq::loss {
namespace {

TEST(MakeLoss, BuildsTheLossTheObjectiveNames) {
  const LossId ids[] = {LossId::SquaredError, LossId::Logistic, LossId::Poisson, LossId::Gamma, LossId::Tweedie};
  for (LossId id : ids) {
    auto loss = make_loss(id, 1.25f);
    ASSERT_TRUE(loss.has_value());
    EXPECT_EQ((*loss)->objective_tag().loss, id);
  }
  EXPECT_EQ(make_loss(LossId::Tweedie, 1.25f).value()->objective_tag().tweedie_rho, std::optional<float>(1.25f));
  // rho is read only by Tweedie, and checked there again.
  EXPECT_TRUE(make_loss(LossId::Poisson, std::numeric_limits<float>::quiet_NaN()).has_value());
  // 2 is outside the open interval (1, 2).
  auto bad = make_loss(LossId::Tweedie, 2.0f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().render(), "invalid config: Tweedie rho must be in (1, 2) exclusive, got 2");
  auto softmax = make_loss(LossId::Softmax, 1.5f);
  ASSERT_FALSE(softmax.has_value());
  EXPECT_EQ(softmax.error().kind(), CoreError::Kind::Internal);
}

}  // namespace
}  // namespace fq::loss
