// Raw tables: the trees of a model (and its correction tables) summed into
// one tensor over merged cells per feature set, under a cell budget.
//
// Many trees share a feature set, so trees are grouped by set and each table
// is filled set by set; every cell still receives its trees' alpha x leaf in
// model order, exactly as if the trees were added one after the other.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/engine/model.h"
#include "core/error.h"
#include "core/explain/merged.h"
#include "core/explain/tensor.h"

namespace fq::explain {

enum class OverflowPolicy : std::uint8_t { Error = 0, SparseFallback = 1, Factored = 2 };

struct ExplainBudget {
  OverflowPolicy overflow = OverflowPolicy::Factored;
  double density_threshold = 0.05;
  std::uint64_t max_table_cells = 2000000;
  std::uint64_t max_bank_cells = 32000000;
};

struct RawTable {
  Tensor tensor;
  std::vector<AxisId> axes;  // feature-set order
};

using RawMap = std::map<FeatureSet, RawTable>;

struct Accumulated {
  RawMap raw;
  std::set<FeatureSet> factored;  // sets left to `factored_shed_into_raw`
  double intercept = 0.0;
};

// The merged extents of a feature set.
Result<std::vector<std::uint64_t>> merged_extents(const MergedGrids& grids, const FeatureSet& fs);

// `MergedGrids::axis_id` of every feature of a set.
Result<std::vector<AxisId>> axis_ids(const MergedGrids& grids, const FeatureSet& fs);

// The table of `fs`, created as a dense zero table when absent.
Result<RawTable*> ensure_dense_table(RawMap& raw, const FeatureSet& fs, const MergedGrids& grids);

Result<Accumulated> accumulate(const engine::Model& model, const MergedGrids& grids, const ExplainBudget& budget);

// Adds every correction table of the model into the raw table of its
// feature set.
Status fold_corrections(const engine::Model& model, const MergedGrids& grids, RawMap& raw);

}  // namespace fq::explain
