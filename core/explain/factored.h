// Factored three-way effects: a three-feature table too large to hold is
// kept as one box per tree instead.
//
// A box is constant on the eight octants cut by its tree's three splits. Per
// feature it keeps a low mask over the merged cells (1 on the tree's left
// side); octant i is the value where feature k is on its low side exactly
// when bit k of i is set:
//
//   value(c0, c1, c2) = octants[mask0[c0] + 2 mask1[c1] + 4 mask2[c2]]
//
// Centring a box under the product reference measure moves, per feature k,
// the weighted mean m = low_k x octant(low) + high_k x octant(high) of every
// octant pair out of the box and into the pairwise raw table of the two
// other features; what stays is a pure three-way effect, and the raw tables
// plus the boxes still add up to the trees.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/model.h"
#include "core/error.h"
#include "core/explain/accumulate.h"
#include "core/explain/merged.h"
#include "core/explain/weights.h"

namespace fq::explain {

struct TripleBox {
  std::array<std::vector<std::uint8_t>, 3> low;  // low[k][cell]: 1 on the low side
  std::array<double, 8> octants{};
  bool operator==(const TripleBox&) const = default;
};

struct FactoredBoxExport {
  std::array<float, 3> thresholds{};
  std::array<bool, 3> missing_left{};
  std::array<double, 8> octants{};
};

// Per feature of a box: the reference mass of its low and of its high cells.
struct SideMass {
  double low = 0.0;
  double high = 0.0;
};
using SideMasses = std::array<SideMass, 3>;

// captured[k][s]: the mean moved out along feature k, for the sides s of the
// two other features in feature-set order (bit 0 the first, bit 1 the
// second; a set bit is the low side).
using Captured = std::array<std::array<double, 4>, 3>;

Result<SideMasses> side_weights(const TripleBox& box, const std::array<const std::vector<double>*, 3>& w);
// Centres `octants` in place along features 0, 1, 2 in turn.
Captured center_box_capturing(std::array<double, 8>& octants, const SideMasses& sides);

struct FactoredTriple {
  std::vector<AxisId> axes;  // three, feature-set order
  std::vector<TripleBox> boxes;  // model order
  FeatureSet features;
  double variance = 0.0;

  Result<double> eval(std::span<const std::uint32_t> x_cells) const;
  static Result<double> inner(const WeightCache& weights, const FeatureSet& features, const TripleBox& a,
                              const TripleBox& b);
  Result<std::vector<FactoredBoxExport>> export_boxes() const;
  Result<std::array<const std::vector<double>*, 3>> feature_weights(const WeightCache& weights) const;
};

// Builds the triple of `fs` from the model's trees on it and sheds the
// centred mass into `raw`; any raw table held for `fs` itself is dropped.
Result<FactoredTriple> factored_shed_into_raw(const engine::Model& model, const FeatureSet& fs,
                                              const MergedGrids& grids, const WeightCache& weights, RawMap& raw);

}  // namespace fq::explain
