// The exactness firewall: the checks that prove a bank is the model before
// it is handed out.
//
// Each check compares the model (its trees and correction tables, summed in
// float64 like `Model::ensemble_f64`) with the raw tables or the purified
// bank on merged cells. Tolerances scale with the number of trees: tau =
// max(T, 1) x 4 x 2^-23. A difference that is NaN or infinite fails a check
// rather than slipping through a comparison that is false for NaN.
//
// Check points assign a merged cell to each check feature; all other
// features sit in cell 0. Up to 2^20 points every one is visited in odometer
// order; beyond that, 2^20 points are drawn by a fixed hash of the point and
// feature index, so a check is reproducible from run to run.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/model.h"
#include "core/error.h"
#include "core/explain/accumulate.h"
#include "core/explain/bank.h"
#include "core/explain/factored.h"
#include "core/explain/merged.h"
#include "core/explain/weights.h"

namespace fq::explain {

inline constexpr std::uint64_t kMaxCheckPoints = std::uint64_t{1} << 20;

double tolerance(std::size_t n_trees);

// The raw features any tree splits, ascending.
Result<std::vector<std::uint32_t>> model_features(const engine::Model& model);

// The hashed cell of check feature k at point j.
std::uint32_t hashed_cell(std::uint64_t j, std::uint64_t k, std::uint32_t cells);

struct CheckPoints {
  std::vector<std::uint32_t> features;  // ascending raw ids
  std::vector<std::uint32_t> cells;     // cell count per feature
  bool exhaustive = true;
  std::uint64_t count = 1;

  static Result<CheckPoints> over(std::vector<std::uint32_t> features, const MergedGrids& grids);
  // Writes point j's cell of every check feature into x_cells (one entry per
  // raw feature; entries of other features are left as they are).
  void fill(std::uint64_t j, std::span<std::uint32_t> x_cells) const;
};

// The model evaluated on merged cells: for a point's x_cells, f0 + alpha x
// leaf per tree in model order, plus the correction delta of the point's
// model-bin row, in float64 (bit for bit `Model::ensemble_f64` of the row
// that gives each feature its cell's representative bin).
class ModelOnCells {
 public:
  static Result<ModelOnCells> build(const engine::Model& model, const MergedGrids& grids);
  Result<double> value(std::span<const std::uint32_t> x_cells) const;
  // The values of n points at once into out[0..n): point i's cells are
  // xs[i * stride + raw] for every raw feature, followed by a 0 (stride >=
  // features + 1). Each point's sum runs in the same order as `value`.
  Status values(std::span<const std::uint32_t> xs, std::size_t stride, std::size_t n, std::span<double> out) const;

 private:
  struct TreeOnCells {
    std::array<std::uint32_t, 3> raw{};     // padding feature for missing levels
    std::array<std::uint32_t, 3> offset{};  // into bits_
    std::array<double, 8> scaled{};
  };
  const engine::Model* model_ = nullptr;
  const MergedGrids* grids_ = nullptr;
  std::vector<TreeOnCells> trees_;
  std::vector<std::uint8_t> bits_;  // every tree's per-cell leaf bits, back to back
  std::vector<std::uint32_t> n_cells_;  // per raw feature
  std::vector<std::vector<std::uint8_t>> rep_bins_;  // [raw][cell]
};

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
