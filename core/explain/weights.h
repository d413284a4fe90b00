// The reference measure of an explanation and the per-feature cell weights
// built from it.
//
// Purification centres every table under a product of per-feature weights;
// `ProductMarginals` blends each feature's empirical cell frequencies p with
// the uniform distribution, w[c] = (laplace x p[c] + 1/K) / (laplace + 1), so
// with no reference rows the weights are uniform. `Joint` is named so that
// documents can describe it, but it is refused.
#pragma once

#include <cstdint>
#include <vector>

#include "core/data/bin.h"
#include "core/error.h"
#include "core/explain/merged.h"

namespace fq::explain {

struct RefMeasure {
  enum class Tag : std::uint8_t { ProductMarginals = 0, Uniform = 1, Joint = 2 };
  Tag tag = Tag::ProductMarginals;
  float laplace = 1.0f;  // ProductMarginals only

  static RefMeasure product_marginals(float laplace) { return {Tag::ProductMarginals, laplace}; }
  static RefMeasure uniform() { return {Tag::Uniform, 0.0f}; }
  static RefMeasure joint() { return {Tag::Joint, 0.0f}; }
  bool operator==(const RefMeasure& o) const {
    return tag == o.tag && (tag != Tag::ProductMarginals || laplace == o.laplace);
  }
};

struct WeightCache {
  std::vector<std::vector<double>> w;  // w[raw][cell], each list summing to 1
  RefMeasure measure;

  Result<const std::vector<double>*> of(std::uint32_t raw) const;
};

// `matrix` is the reference data laid out like the model's axes.
Result<WeightCache> build_weights(const data::BinnedMatrix& matrix, const MergedGrids& grids,
                                  const RefMeasure& measure);

}  // namespace fq::explain
