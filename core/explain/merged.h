// Merged grids: per raw feature, the model-grid borders at which some tree
// of the model splits, and nothing else.
//
// Between two kept borders every tree takes the same branch, so a table over
// merged cells is as small as the model allows and loses nothing. Cells of a
// feature with cuts at border indices c[0] < ... < c[k-1]:
//
//   cell 0      missing (model bin 0)
//   cell 1      model bins 1 .. c[0] + 1
//   cell j >= 2 model bins c[j-2] + 2 .. c[j-1] + 1 (the last one unbounded)
//
//   cuts {2, 6}: bins 1..3 -> cell 1, 4..7 -> cell 2, 8.. -> cell 3
//
// `FeatureSet` (the sorted raw ids an effect depends on) and `AxisId` (the
// label of one table axis) live here too, since every table is indexed by
// them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/data/bin.h"
#include "core/data/grid.h"
#include "core/engine/model.h"
#include "core/error.h"

namespace fq::explain {

// Ascending raw ids without repeats; ordered lexicographically, a proper
// prefix first.
struct FeatureSet {
  std::vector<std::uint32_t> ids;
  std::size_t order() const { return ids.size(); }
  auto operator<=>(const FeatureSet&) const = default;
  bool operator==(const FeatureSet&) const = default;
};

// "[0, 3, 5]".
std::string bracketed(std::span<const std::uint32_t> ids);
// "FeatureSet([0, 3, 5])".
std::string debug_form(const FeatureSet& fs);

struct AxisId {
  std::vector<float> borders;
  std::uint32_t raw = 0;
  std::uint32_t cells = 0;
  bool operator==(const AxisId&) const = default;
};

// A queried cell id at or past its axis's cell count. Queries take cell ids
// from their caller, so this is bad input, not a defect.
CoreError cell_outside_axis(std::uint32_t cell, std::uint32_t raw, std::uint64_t cells);

struct MergedAxis {
  std::vector<float> cut_borders;
  std::vector<std::uint64_t> cut_indices;
  std::uint64_t model_axis = 0;
  std::uint16_t model_n_bins = 0;

  std::uint64_t n_cells() const { return cut_indices.size() + 2; }
  Result<std::uint8_t> rep_model_bin(std::uint32_t cell) const;
  Result<std::uint32_t> model_bin_to_cell(std::uint8_t bin) const;
  // The merged cell of every model bin 0 .. model_n_bins - 1.
  std::vector<std::uint32_t> bin_to_cell_table() const;
  bool operator==(const MergedAxis&) const = default;
};

struct MergedGrids {
  std::vector<MergedAxis> axes;  // position = raw feature id

  static Result<MergedGrids> from_model(const engine::Model& model);
  Result<std::vector<data::BorderGrid>> border_grids() const;
  Result<AxisId> axis_id(std::uint32_t raw) const;
  Result<const MergedAxis*> axis(std::uint32_t raw) const;
  std::size_t size() const { return axes.size(); }
  bool operator==(const MergedGrids&) const = default;
};

// The raw feature behind a model axis.
Result<std::uint32_t> raw_of_axis(const engine::Model& model, std::uint32_t axis);
// The sorted raw features of a tree's splits.
Result<FeatureSet> tree_features(const engine::Model& model, const engine::ObliviousTree& tree);

// A tree read on merged cells of the features `fs`: bits[p][c] holds the leaf
// bits contributed by the split on fs[p] when that feature sits in cell c, so
// the leaf of a cell tuple t is the OR of bits[p][t[p]] over the positions.
// Every split of the tree must read a feature of `fs`.
struct CellBits {
  std::array<std::vector<std::uint8_t>, 3> bits;
};
Result<CellBits> tree_cell_bits(const engine::Model& model, const engine::ObliviousTree& tree, const FeatureSet& fs,
                                const MergedGrids& grids);

}  // namespace fq::explain
