/*
 * Tests soup_models, which merges weighted members into one model. Each member's tree alphas are
 * scaled by its weight, and trees whose scaled alpha is 0 are dropped. Intercepts are summed by
 * weight, and the grids come from the members. The second test starts each case from a valid
 * two-member soup and applies one change. It then checks the error kind and message, or, for a
 * broken member, that the error equals the member's own validate() error.
 */
#include "core/engine/soup.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/core/explain/model_fixture.h"

namespace fq::engine {
namespace {

using explain::testing::add_tree;
using explain::testing::empty_model;

// Used to push a scaled alpha or a summed intercept past the float range once weights apply.
constexpr float kMax = std::numeric_limits<float>::max();

// Each tree splits at bin_le 2 with leaf values 1 and -1, and the trees alternate between axis 0
// and axis 1. So every member shares grids and differs only in intercept and alphas.
Model member(float f0, std::vector<float> alphas) {
  Model m = empty_model({6, 5}, f0);
  for (std::size_t t = 0; t < alphas.size(); ++t) {
    add_tree(m, {Split{static_cast<std::uint32_t>(t % 2), 2, false}}, {1.0f, -1.0f}, alphas[t]);
  }
  return m;
}

TEST(ModelSoup, ScalesAlphasSumsInterceptsAndDropsZeroTrees) {
  const std::vector<WeightedModel> members = {{member(1.0f, {1.0f, 0.5f}), 0.25},
                                              {member(-3.0f, {2.0f, 0.0f}), 0.75}};
  // Expected: member 0 gives 1 * 0.25 = 0.25 and 0.5 * 0.25 = 0.125. Member 1 gives 2 * 0.75 = 1.5
  // and 0 * 0.75 = 0, which is dropped, leaving three trees.
  const auto soup = soup_models(members);
  ASSERT_TRUE(soup) << soup.error().render();
  // Member 0's trees first; the tree of alpha 0 contributes nothing.
  ASSERT_EQ(soup->trees.size(), 3u);
  EXPECT_EQ(soup->trees[0].alpha, 0.25f);
  EXPECT_EQ(soup->trees[1].alpha, 0.125f);
  EXPECT_EQ(soup->trees[2].alpha, 1.5f);
  // The surviving tree keeps its structure unchanged; only its alpha is rescaled.
  EXPECT_EQ(soup->trees[2].tree, members[1].model.trees[0].tree);
  EXPECT_EQ(soup->f0, -2.0f);  // 0.25 * 1 + 0.75 * -3
  EXPECT_EQ(soup->grids, members[0].model.grids);
  EXPECT_FALSE(soup->correction.has_value());
  // A member of weight 0 keeps none of its trees.
  const auto only_first = soup_models({{member(1.0f, {1.0f}), 1.0}, {member(5.0f, {3.0f}), 0.0}});
  // Weight 0 zeroes every alpha of member 1, so all its trees go, and the intercept is 1 * 1 + 0 *
  // 5 = 1.
  ASSERT_TRUE(only_first);
  EXPECT_EQ(only_first->trees.size(), 1u);
  EXPECT_EQ(only_first->f0, 1.0f);
}

TEST(ModelSoup, RefusesEachBadMemberWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(std::vector<WeightedModel>&)> mutate;
    CoreError::Kind kind;
    std::string message;
  };
  // Every case mutates the base soup built in the loop below: weights 0.5 and 0.5, and member 1
  // has two trees.
  const std::vector<Case> cases = {
      {"no members", [](auto& m) { m.clear(); }, CoreError::Kind::InvalidConfig, "model soup requires at least one member"},
      {"negative weight", [](auto& m) { m[1].weight = -0.5; }, CoreError::Kind::InvalidConfig,
       "model soup member 1 alpha must be finite and >= 0"},
      {"NaN weight", [](auto& m) { m[0].weight = std::numeric_limits<double>::quiet_NaN(); },
       CoreError::Kind::InvalidConfig, "model soup member 0 alpha must be finite and >= 0"},
      {"approximate", [](auto& m) { m[1].model.mode = ExactnessMode::approximate("read"); }, CoreError::Kind::Exactness,
       "model soup accepts only Exact members"},
      {"other borders", [](auto& m) { m[1].model.grids[1].borders[0] = 0.5f; }, CoreError::Kind::ShapeMismatch,
       "model soup members must share grids, provenance, link, objective, and schema version"},
      {"other objective",
       [](auto& m) {
         // A different loss with its own rho makes the objectives differ, though the grids still
         // match.
         m[1].model.schema.objective.loss = loss::LossId::Tweedie;
         m[1].model.schema.objective.tweedie_rho = 1.5f;
       },
       CoreError::Kind::ShapeMismatch,
       "model soup members must share grids, provenance, link, objective, and schema version"},
      {"invalid member", [](auto& m) { m[1].model.trees[0].tree.splits[0].bin_le = 9; }, CoreError::Kind::InvalidInput,
       ""},
      {"weights not summing to 1", [](auto& m) { m[1].weight = 0.25; }, CoreError::Kind::InvalidConfig,
       "model soup alphas must sum to 1.0, got 0.75"},
      {"alpha beyond float32", [](auto& m) {
         // kMax * 2 is beyond float range. The alpha error is reported although the weights now
         // sum to 2.5, so this check is reached before the sum check.
         m[0].model.trees[0].alpha = kMax;
         m[0].weight = 2.0;
       },
       CoreError::Kind::InvalidInput, "model soup tree alpha is not representable as f32"},
      {"intercept beyond float32",
       [](auto& m) {
         // The weights sum to 1.0000005, and the weighted intercept kMax * 1.0000005 is more than
         // half a float step above kMax, so it cannot be stored as f32.
         m[0].model.f0 = kMax;
         m[1].model.f0 = kMax;
         m[1].weight = 0.5000005;
       },
       CoreError::Kind::InvalidInput, "model soup intercept is not representable as f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Weights 0.5 + 0.5 sum exactly to 1, so the base passes every check until a case changes it.
    std::vector<WeightedModel> members = {{member(0.5f, {1.0f}), 0.5}, {member(1.5f, {1.0f, 1.0f}), 0.5}};
    c.mutate(members);
    const auto r = soup_models(members);
    ASSERT_FALSE(r);
    // An empty expected message marks the case whose error must be the member's own validation
    // error.
    if (c.message.empty()) {
      // The member's own validation message, as `Model::validate` gives it.
      EXPECT_EQ(r.error(), members[1].model.validate().error());
    } else {
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace fq::engine
