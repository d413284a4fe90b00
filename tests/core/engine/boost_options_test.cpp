// The driver with the options that change trees already in the ensemble:
// DART, Nesterov momentum, the ridge refit, and early stopping when any of
// them runs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/engine/boost.h"
#include "core/engine/early_stop.h"
#include "core/engine/raw_update.h"
#include "core/engine/ridge_refit.h"
#include "core/engine/tree_weights.h"
#include "tests/core/engine/fit_fixture.h"
#include "tests/core/engine/matrix_fixture.h"

namespace fq::engine {
namespace {

using testing::config_with;
using testing::leaf_of;
using testing::make;
using testing::newton_leaves;
using testing::random_matrix;
using testing::spec_with;

std::vector<float> noisy_target(const data::BinnedMatrix& m, std::uint64_t seed, float noise_sd) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> noise(0.0f, noise_sd);
  std::vector<float> y(m.n_rows);
  for (std::size_t r = 0; r < y.size(); ++r) {
    y[r] = 0.3f * static_cast<float>(m.data[0][r]) - (m.data[1][r] > 4 ? 1.0f : 0.0f) + noise(gen);
  }
  return y;
}

// The model's raw scores on the matrix rows, summed as the driver rebuilds
// them (float64, rounded once).
std::vector<float> rebuilt_raw(const Model& model, const data::BinnedMatrix& m) {
  std::vector<float> raw(m.n_rows, 0.0f);
  EXPECT_TRUE(raw_from_tree_alphas(m, model.f0, std::nullopt, model.trees, raw));
  return raw;
}

// At a drop rate just below 1 every existing tree is dropped in each
// iteration (checked on the masks themselves): each tree is then grown on
// the gradients at f0 alone, so all trees equal the first, and the
// normalisation leaves n trees of weight 1/n between them.
TEST(BoostDart, DroppingEveryTreeLeavesEqualTreesOfEqualWeight) {
  const data::BinnedMatrix m = random_matrix(400, {9, 7}, 11);
  const std::vector<float> y = noisy_target(m, 12, 0.2f);
  const std::uint32_t n = 5;
  Config config = config_with(n, 0.3f);
  config.booster.dart = Dart{0.999f, true};
  const FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  for (std::uint32_t r = 1; r < n; ++r) {
    const auto mask = dart_drop_mask(0.999f, spec.seed, r, r);
    ASSERT_TRUE(mask);
    ASSERT_EQ(*mask, std::vector<std::uint8_t>(r, 1)) << "iteration " << r << " keeps a tree";
  }
  const auto model = Booster::fit(config, m, y, spec);
  ASSERT_TRUE(model) << model.error().render();
  ASSERT_EQ(model->trees.size(), n);
  for (std::size_t t = 0; t < n; ++t) {
    EXPECT_EQ(model->trees[t].tree.splits, model->trees[0].tree.splits) << t;
    // Removing the dropped trees from the float32 raw leaves f0 up to
    // rounding, so the leaves agree to float32 precision, not bit for bit.
    for (std::size_t l = 0; l < model->trees[0].tree.leaves.size(); ++l) {
      EXPECT_NEAR(model->trees[t].tree.leaves[l], model->trees[0].tree.leaves[l], 1e-5) << t << " leaf " << l;
    }
    EXPECT_NEAR(model->trees[t].alpha, 1.0 / n, 1e-6) << t;
  }
  // The ensemble is then the first tree at full weight.
  const std::vector<float> raw = rebuilt_raw(*model, m);
  for (std::size_t r = 0; r < m.n_rows; ++r) {
    EXPECT_NEAR(raw[r], model->f0 + model->trees[0].tree.leaves[leaf_of(model->trees[0].tree, m, r)], 1e-5);
  }
}

// Three trees dropped together: each scaled by 0.75, the new one 0.25.
TEST(BoostDart, ThreeDroppedTreesShareWithTheNewOne) {
  std::vector<ScaledTree> trees(4);
  for (ScaledTree& t : trees) t.alpha = 1.0f;
  trees[1].alpha = 0.5f;
  const std::vector<std::uint8_t> mask{1, 1, 0, 1};
  const auto alpha = apply_dart_normalization(trees, mask, true);
  ASSERT_TRUE(alpha);
  EXPECT_EQ(*alpha, 0.25f);
  EXPECT_EQ(trees[0].alpha, 0.75f);
  EXPECT_EQ(trees[1].alpha, 0.375f);
  EXPECT_EQ(trees[2].alpha, 1.0f);
  EXPECT_EQ(trees[3].alpha, 0.75f);
}

// Early stopping while DART rescales kept trees: the returned ensemble is
// the one that scored the best validation deviance, alphas included, not
// the first best-count trees with their later weights.
TEST(BoostDart, TruncationReturnsTheEnsembleOfTheBestIteration) {
  const data::BinnedMatrix m = random_matrix(600, {12, 9, 8}, 21);
  const std::vector<float> y = noisy_target(m, 22, 1.5f);
  Config config = config_with(60, 0.8f);
  config.booster.dart = Dart{0.4f, true};
  config.validation_fraction = 0.4f;
  config.early_stopping_rounds = 3;
  FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  std::vector<double> deviances;
  spec.on_iteration = [&](const IterationReport& rep) -> Status {
    deviances.push_back(rep.validation_deviance.value());
    return {};
  };
  const auto model = Booster::fit(config, m, y, spec);
  ASSERT_TRUE(model) << model.error().render();
  ASSERT_LT(deviances.size(), 60u) << "the fit never stopped early";
  const std::size_t best = static_cast<std::size_t>(std::min_element(deviances.begin(), deviances.end()) -
                                                    deviances.begin());
  ASSERT_LT(best + 1, deviances.size());
  ASSERT_EQ(model->trees.size(), best + 1);
  // A kept tree was dropped, and so rescaled, after the best iteration:
  // else cutting the ensemble back would pass as well. Every iteration adds
  // a tree, so iteration r starts with r of them.
  bool rescaled_later = false;
  for (std::uint32_t r = static_cast<std::uint32_t>(best) + 1; r < deviances.size(); ++r) {
    const auto mask = dart_drop_mask(0.4f, spec.seed, r, r);
    ASSERT_TRUE(mask);
    for (std::size_t t = 0; t <= best; ++t) rescaled_later = rescaled_later || (*mask)[t] == 1;
  }
  ASSERT_TRUE(rescaled_later);

  const RowSplit split = carve_validation_rows(static_cast<std::uint32_t>(m.n_rows), 0.4f, spec.seed).value();
  const std::vector<float> raw = rebuilt_raw(*model, m);
  const auto d = deviance_for_rows(*spec.loss, y, raw, std::vector<float>(m.n_rows, 1.0f), *split.validation);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, deviances[best]);
}

// Nesterov: x = 0 in iteration 0, 1/3 in 1, 1/2 in 2. Tree 0 enters with
// alpha 1; iteration 1 extrapolates it to 1 (1 + 1/3) - 0 and grows tree 1
// at that raw; iteration 2 sets alpha_0 = 4/3 * 1.5 - 1 * 0.5 and
// alpha_1 = 1 * 1.5 - 0, and tree 2 enters with 1.
TEST(BoostNesterov, AlphasFollowTheMomentumAndTreesTheExtrapolatedRaw) {
  const data::BinnedMatrix m = random_matrix(500, {10, 8}, 31);
  const std::vector<float> y = noisy_target(m, 32, 0.3f);
  Config config = config_with(3, 0.4f);
  config.booster.nesterov = Nesterov::On;
  const auto model = Booster::fit(config, m, y, spec_with(make(loss::LossId::SquaredError)));
  ASSERT_TRUE(model) << model.error().render();
  ASSERT_EQ(model->trees.size(), 3u);
  const float x1 = 1.0f - 2.0f / 3.0f;
  const float a0_after_1 = 1.0f * (1.0f + x1);
  EXPECT_EQ(model->trees[0].alpha, a0_after_1 * 1.5f - 1.0f * 0.5f);
  EXPECT_EQ(model->trees[1].alpha, 1.5f);
  EXPECT_EQ(model->trees[2].alpha, 1.0f);

  // Tree 1's leaves: Newton steps of squared error (g = raw - y, h = 1) at
  // f0 + alpha_0 x leaf_0 with alpha_0 = 4/3.
  const ObliviousTree& t0 = model->trees[0].tree;
  const ObliviousTree& t1 = model->trees[1].tree;
  std::vector<float> g(m.n_rows), h(m.n_rows, 1.0f);
  for (std::size_t r = 0; r < m.n_rows; ++r) {
    const double raw = static_cast<double>(model->f0) + static_cast<double>(a0_after_1) * t0.leaves[leaf_of(t0, m, r)];
    g[r] = static_cast<float>(raw) - y[r];
  }
  const auto want = newton_leaves(t1, m, g, h, 1.0, 0.4);
  for (std::size_t l = 0; l < 4; ++l) EXPECT_NEAR(t1.leaves[l], want[l], 1e-6) << l;
}

TEST(BoostNesterov, CorrectionTreeAddsASecondTreePerIteration) {
  const data::BinnedMatrix m = random_matrix(500, {10, 8}, 41);
  const std::vector<float> y = noisy_target(m, 42, 0.3f);
  Config config = config_with(4, 0.2f);
  config.booster.nesterov = Nesterov::OnWithCorrection;
  std::vector<std::size_t> counts;
  FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  spec.on_iteration = [&](const IterationReport& rep) -> Status {
    counts.push_back(rep.n_trees);
    return {};
  };
  const auto model = Booster::fit(config, m, y, spec);
  ASSERT_TRUE(model) << model.error().render();
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 4, 6, 8}));
  // Iteration 0's two trees enter with alpha 1 and x = 0 keeps them there;
  // the last iteration's two are new.
  EXPECT_EQ(model->trees[6].alpha, 1.0f);
  EXPECT_EQ(model->trees[7].alpha, 1.0f);
}

// The final ridge refit works on the trees early stopping kept: the model
// equals the refit of the unrefitted model's trees on all rows.
TEST(BoostRidgeRefit, FinalRefitActsOnTheTruncatedEnsemble) {
  const data::BinnedMatrix m = random_matrix(800, {12, 9, 8}, 51);
  const std::vector<float> y = noisy_target(m, 52, 1.5f);
  Config plain = config_with(80, 0.8f);
  plain.validation_fraction = 0.4f;
  plain.early_stopping_rounds = 2;
  const FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  const auto unrefitted = Booster::fit(plain, m, y, spec);
  ASSERT_TRUE(unrefitted) << unrefitted.error().render();
  ASSERT_LT(unrefitted->trees.size(), 80u) << "the fit never stopped early";
  ASSERT_GT(unrefitted->trees.size(), 0u);

  Config refit = plain;
  refit.booster.ridge_refit = RidgeRefit{2.0f, 3, std::nullopt};
  const auto model = Booster::fit(refit, m, y, spec);
  ASSERT_TRUE(model) << model.error().render();

  std::vector<ScaledTree> trees = unrefitted->trees;
  std::vector<float> raw = rebuilt_raw(*unrefitted, m);
  ASSERT_TRUE(fully_corrective_refit(2.0f, 3, *spec.loss, y, std::vector<float>(m.n_rows, 1.0f), std::nullopt,
                                     unrefitted->f0, m, {}, trees, raw));
  ASSERT_EQ(model->trees.size(), trees.size());
  bool changed = false;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    EXPECT_EQ(model->trees[t].alpha, trees[t].alpha) << t;
    EXPECT_EQ(model->trees[t].tree.leaves, trees[t].tree.leaves) << t;
    changed = changed || trees[t].tree.leaves != unrefitted->trees[t].tree.leaves;
  }
  EXPECT_TRUE(changed) << "the refit left every leaf as it was";
}

}  // namespace
}  // namespace fq::engine
