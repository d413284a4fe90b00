// Small binned matrices and derivative buffers for the tree-learner tests,
// and the leaves a tree must hold, computed row by row.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <numeric>
#include <random>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/tree.h"
#include "core/error.h"
#include "core/loss/grad_hess.h"

namespace fq::engine::testing {

// An axis of `n_bins` bins (n_bins - 2 borders) reading raw feature `raw`.
inline void add_axis(data::BinnedMatrix& m, std::vector<std::uint8_t> column, std::uint16_t n_bins,
                     data::FeatureId raw) {
  data::BorderGrid grid;
  for (int k = 0; k + 2 < n_bins; ++k) grid.borders.push_back(static_cast<float>(k));
  grid.n_bins = n_bins;
  m.n_rows = static_cast<std::uint32_t>(column.size());
  m.data.push_back(std::move(column));
  m.grids.push_back(std::move(grid));
  m.provenance.push_back({raw, data::AxisKind::numeric()});
}

// Two 4-bin axes (raw features 0 and 1) holding the `a0` and `a1` bins of
// each row. With a split at bin_le 1, bin 1 is a row on the low side and
// bin 2 one on the high side.
template <class Row>
data::BinnedMatrix two_axis_matrix(const std::vector<Row>& rows) {
  std::vector<std::uint8_t> c0, c1;
  for (const Row& r : rows) {
    c0.push_back(r.a0);
    c1.push_back(r.a1);
  }
  data::BinnedMatrix m;
  add_axis(m, std::move(c0), 4, 0);
  add_axis(m, std::move(c1), 4, 1);
  return m;
}

// Uniform codes over 0..n_bins-1 (bin 0, missing, included) per axis; axis j
// reads raw feature j.
inline data::BinnedMatrix random_matrix(std::size_t n_rows, const std::vector<std::uint16_t>& n_bins,
                                        std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  data::BinnedMatrix m;
  for (std::size_t j = 0; j < n_bins.size(); ++j) {
    std::uniform_int_distribution<int> bin(0, n_bins[j] - 1);
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) b = static_cast<std::uint8_t>(bin(gen));
    add_axis(m, std::move(col), n_bins[j], static_cast<data::FeatureId>(j));
  }
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  return m;
}

inline loss::GradHess random_grad_hess(std::size_t n_rows, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> unit(0.1f, 2.0f);
  loss::GradHess gh;
  gh.resize(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    gh.g[r] = normal(gen);
    gh.h[r] = unit(gen);
  }
  return gh;
}

// The error of a result without its value, so tables can hold outcomes of
// calls that return different types.
template <class T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

inline unsigned leaf_of(const ObliviousTree& t, const data::BinnedMatrix& m, std::size_t r) {
  unsigned leaf = 0;
  for (std::size_t d = 0; d < t.splits.size(); ++d) {
    const Split& s = t.splits[d];
    const std::uint8_t b = m.data[s.axis][r];
    const bool low = b == 0 ? s.missing_left : b <= s.bin_le;
    leaf |= static_cast<unsigned>(low) << d;
  }
  return leaf;
}

// The Newton leaf values of a tree with fixed splits: -G / (H + lambda)
// summed in float64 over all rows, capped, times eta, as float32. Leaves
// beyond 2^depth stay 0.
inline std::array<float, 8> newton_leaves(const ObliviousTree& t, const data::BinnedMatrix& m,
                                          const std::vector<float>& g, const std::vector<float>& h, double lambda,
                                          double eta, std::optional<double> cap = std::nullopt) {
  std::array<double, 8> G{}, H{};
  for (std::size_t r = 0; r < g.size(); ++r) {
    const unsigned l = leaf_of(t, m, r);
    G[l] += g[r];
    H[l] += h[r];
  }
  std::array<float, 8> out{};
  for (std::size_t l = 0; l < (std::size_t{1} << t.splits.size()); ++l) {
    double step = -G[l] / (H[l] + lambda);
    if (cap) step = std::clamp(step, -*cap, *cap);
    out[l] = static_cast<float>(step * eta);
  }
  return out;
}

inline std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

}  // namespace fq::engine::testing
