// Hand-built models and reference data for the explanation tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/format.h"

namespace fq::explain::testing {

// A model over `n_bins.size()` numeric axes, axis j reading raw feature j,
// grid j holding borders 0, 1, ..., n_bins[j] - 3. No trees yet.
inline engine::Model empty_model(const std::vector<std::uint16_t>& n_bins, float f0 = 0.0f,
                                 loss::Link link = loss::Link::Identity) {
  engine::Model m;
  m.f0 = f0;
  m.link = link;
  m.schema.objective.link = link;
  m.schema.objective.loss = link == loss::Link::Log ? loss::LossId::Poisson
                            : link == loss::Link::Logit ? loss::LossId::Logistic
                                                        : loss::LossId::SquaredError;
  for (std::size_t j = 0; j < n_bins.size(); ++j) {
    data::BorderGrid g;
    for (int k = 0; k + 2 < n_bins[j]; ++k) g.borders.push_back(static_cast<float>(k));
    g.n_bins = n_bins[j];
    m.grids.push_back(std::move(g));
    m.provenance.push_back({static_cast<data::FeatureId>(j), data::AxisKind::numeric()});
    m.schema.feature_names.push_back(fmt::cat("x", j));
    m.schema.feature_kinds.push_back(data::AxisKind::numeric());
  }
  return m;
}

inline void add_tree(engine::Model& m, std::vector<engine::Split> splits, std::array<float, 8> leaves,
                     float alpha = 1.0f) {
  engine::ScaledTree st;
  st.alpha = alpha;
  st.tree.depth = static_cast<std::uint8_t>(splits.size());
  st.tree.splits = std::move(splits);
  st.tree.leaves = leaves;
  m.trees.push_back(std::move(st));
}

// Reference data laid out like the model's axes, from explicit columns.
inline data::BinnedMatrix reference_of(const engine::Model& m, std::vector<std::vector<std::uint8_t>> columns) {
  data::BinnedMatrix x;
  x.n_rows = columns.empty() ? 0 : static_cast<std::uint32_t>(columns[0].size());
  x.data = std::move(columns);
  x.grids = m.grids;
  x.provenance = m.provenance;
  return x;
}

// Uniform random bins (missing included) for every axis of the model.
inline data::BinnedMatrix random_reference(const engine::Model& m, std::size_t n_rows, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::vector<std::uint8_t>> cols;
  for (const data::BorderGrid& g : m.grids) {
    std::uniform_int_distribution<int> bin(0, g.n_bins - 1);
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) b = static_cast<std::uint8_t>(bin(gen));
    cols.push_back(std::move(col));
  }
  return reference_of(m, std::move(cols));
}

// A model of `n_trees` random trees of the given depth over distinct
// features, random thresholds, missing directions, leaves and alphas.
inline engine::Model random_model(const std::vector<std::uint16_t>& n_bins, std::size_t n_trees, int depth,
                                  std::uint64_t seed, float f0 = 0.25f) {
  engine::Model m = empty_model(n_bins, f0);
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> leaf(0.0f, 1.0f);
  std::uniform_real_distribution<float> alpha(0.05f, 0.5f);
  for (std::size_t t = 0; t < n_trees; ++t) {
    std::vector<std::uint32_t> axes(n_bins.size());
    for (std::size_t j = 0; j < axes.size(); ++j) axes[j] = static_cast<std::uint32_t>(j);
    std::shuffle(axes.begin(), axes.end(), gen);
    std::vector<engine::Split> splits;
    for (int l = 0; l < depth; ++l) {
      const std::uint32_t a = axes[static_cast<std::size_t>(l)];
      std::uniform_int_distribution<int> le(1, n_bins[a] - 2);
      splits.push_back({a, static_cast<std::uint8_t>(le(gen)), (gen() & 1) != 0});
    }
    std::array<float, 8> leaves{};
    for (int k = 0; k < (1 << depth); ++k) leaves[static_cast<std::size_t>(k)] = leaf(gen);
    add_tree(m, std::move(splits), leaves, alpha(gen));
  }
  return m;
}

}  // namespace fq::explain::testing
