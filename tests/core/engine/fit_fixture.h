// The configuration and fit record (`FitSpec`) the driver tests start from.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "core/engine/boost.h"
#include "core/engine/config.h"
#include "core/loss/make_loss.h"

namespace fq::engine::testing {

// Builds the loss with the given rho, failing the test without aborting on an error, and shares it
// as const so several specs can hold the same loss.
inline std::shared_ptr<const loss::Loss> make(loss::LossId id, float rho = 1.5f) {
  auto l = loss::make_loss(id, rho);
  EXPECT_TRUE(l);
  return std::shared_ptr<const loss::Loss>(std::move(*l));
}

// A fit record in which only the loss is set and every other field is left at its default.
inline FitSpec spec_with(std::shared_ptr<const loss::Loss> l) {
  FitSpec s;
  s.loss = std::move(l);
  return s;
}

// A config with only the tree count and the learning rate set.
inline Config config_with(std::uint32_t n_trees, float learning_rate) {
  Config c;
  c.n_trees = n_trees;
  c.learning_rate = learning_rate;
  return c;
}

}  // namespace fq::engine::testing
