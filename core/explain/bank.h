// The table bank: a model purified into an intercept, effect tables over
// merged cells and factored three-way effects, and the queries it answers
// without the model.
//
// Every query takes `x_cells`, one merged cell per raw feature (position =
// raw id); entries no table reads are ignored. A bank is immutable once
// built, so queries may run concurrently.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/data/grid.h"
#include "core/error.h"
#include "core/explain/factored.h"
#include "core/explain/merged.h"
#include "core/explain/tensor.h"
#include "core/explain/weights.h"

namespace fq::explain {

struct EffectTable {
  Tensor values;
  Tensor support;  // reference rows per cell
  std::optional<Tensor> se_band;  // never set by the pipeline
  std::vector<AxisId> axes;
  FeatureSet features;
  double variance = 0.0;

  Result<double> eval(std::span<const std::uint32_t> x_cells) const;
};

struct TableBank {
  std::vector<EffectTable> tables;        // ascending feature set
  std::vector<data::BorderGrid> grids;    // merged grids, one per raw feature
  std::vector<FactoredTriple> factored;   // ascending feature set
  RefMeasure reference;
  double f0 = 0.0;

  // f0 + every table + every triple, in list order.
  Result<double> score(std::span<const std::uint32_t> x_cells) const;
  // One entry per raw feature: each effect's value split equally among its
  // features.
  Result<std::vector<double>> shap(std::span<const std::uint32_t> x_cells) const;
  // Each effect's share of the total variance, largest first.
  std::vector<std::pair<FeatureSet, double>> sobol() const;
};

}  // namespace fq::explain
