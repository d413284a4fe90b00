// The exactness firewall: the checks that prove a bank is the model before
// it is handed out.
//
// Each check compares the model (its trees and correction tables, summed in
// float64 like `Model::ensemble_f64`) with the raw tables or the purified
// bank on merged cells. Tolerances scale with the number of trees: tau =
// max(T, 1) x 4 x 2^-23. A difference that is NaN or infinite fails a check
// rather than slipping through a comparison that is false for NaN.
//
// The checks on points visit the check points of check_points.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/model.h"
#include "core/error.h"
#include "core/explain/accumulate.h"
#include "core/explain/bank.h"
#include "core/explain/check_points.h"
#include "core/explain/factored.h"
#include "core/explain/merged.h"
#include "core/explain/weights.h"

namespace fq::explain {

double tolerance(std::size_t n_trees);

// The raw features any tree splits, ascending.
Result<std::vector<std::uint32_t>> model_features(const engine::Model& model);

// The model's values at the check points of a feature list, kept by one
// check for a later one that visits the same points.
struct ModelPointValues {
  std::vector<std::uint32_t> features;
  std::vector<double> values;
};

// With `keep`, the model's values at the check points are left there.
Status verify_raw_accumulation(const engine::Model& model, const MergedGrids& grids, const RawMap& raw,
                               double intercept, std::span<const FactoredTriple> triples,
                               ModelPointValues* keep = nullptr);
Status check_reconstruction(const engine::Model& model, const TableBank& bank);
Status check_mass_conservation(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                               const WeightCache& weights);
Status check_purity(const TableBank& bank, const WeightCache& weights, double tau);
Status check_variance_sum(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                          const WeightCache& weights);
Status check_three_way_equal(const engine::Model& model, const TableBank& bank, const MergedGrids& grids);

// The five checks run on a finished bank, in order. `known` model values are
// reused when their feature list is the gate's.
Status check_bank(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                  const WeightCache& weights, const ModelPointValues* known = nullptr);

}  // namespace fq::explain
