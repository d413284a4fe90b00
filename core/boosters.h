// The booster-level fitting options: the ensemble mode, the ridge refit,
// DART, Nesterov and the split-score noise, with their joint validation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"

namespace fq {

struct CellRefit {
  double base = 0.0;
  double gamma = 2.0;
  bool operator==(const CellRefit&) const = default;
};

// The candidate settings of a greedy library: candidate k reads one value
// of each list by the mixed radix of k (max_bin varying fastest).
struct HpGrid {
  std::vector<std::uint16_t> max_bin;  // each in 2..=254; only seeds the candidate
  std::vector<float> lambda;
  std::vector<float> learning_rate;
  std::vector<std::uint32_t> n_trees;
  std::vector<std::uint8_t> max_interaction_order;
  std::vector<float> random_strength;
  bool operator==(const HpGrid&) const = default;
};

struct GreedySelect {
  HpGrid grid;
  std::uint16_t library_size = 0;
  std::uint16_t selection_bags = 0;
  std::uint8_t seed_top_n = 0;  // the selection starts from the best of this many
  bool operator==(const GreedySelect&) const = default;
};

// A single boosting run, outer bagging, or greedy library selection (core
// only; not reachable from Python).
struct EnsembleSpec {
  enum class Kind : std::uint8_t { Single = 0, OuterBag = 1, GreedySelect = 2 };
  Kind kind = Kind::Single;
  std::uint16_t n_bags = 0;       // OuterBag
  float bag_subsample = 1.0f;     // OuterBag
  std::optional<CellRefit> cell_refit;  // OuterBag
  GreedySelect greedy;            // GreedySelect
  bool operator==(const EnsembleSpec&) const = default;
};

struct RidgeRefit {
  float l2 = 0.0f;
  std::uint32_t max_iter = 5;
  std::optional<std::uint32_t> every_k_trees;
  bool operator==(const RidgeRefit&) const = default;
};

struct Dart {
  float drop_rate = 0.0f;
  bool normalize = true;
  bool operator==(const Dart&) const = default;
};

enum class Nesterov : std::uint8_t { Off = 0, On = 1, OnWithCorrection = 2 };

struct BoosterConfig {
  EnsembleSpec ensemble;
  std::optional<RidgeRefit> ridge_refit;
  std::optional<Dart> dart;
  Nesterov nesterov = Nesterov::Off;
  float random_strength = 0.0f;

  Status validate() const;
  bool operator==(const BoosterConfig&) const = default;
};

}  // namespace fq
