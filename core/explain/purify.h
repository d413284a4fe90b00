// Purification: raw tables become the functional-ANOVA decomposition of the
// model under a product reference measure.
//
// Tables are centred from order 3 down to order 1. Centring a table along
// one of its axes removes its weighted mean M along that axis and adds M into
// the table of the remaining features (into the intercept for a main
// effect). Because the measure is a product, centring along one axis keeps
// the centring already done on the others, so one pass leaves every table
// with zero weighted mean along each axis:
//
//   w_a = [0.5, 0.5], w_b = [0.25, 0.75], raw {a, b} = [[0, 0], [0, 4]]
//   along a: M = [0, 2] -> [[0, -2], [0, 2]], {b} += [0, 2]
//   along b: M = [-1.5, 1.5] -> [[1.5, -0.5], [-1.5, 0.5]], {a} += M
//   {b} = [0, 2] has mean 1.5 -> [-1.5, 0.5], intercept 1.5
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/data/bin.h"
#include "core/error.h"
#include "core/explain/accumulate.h"
#include "core/explain/bank.h"
#include "core/explain/merged.h"
#include "core/explain/weights.h"

namespace fq::explain {

// A single pass from the highest order down, exact for product measures,
// is the one mode; any other value of the enum is refused.
enum class PurifyMode : std::uint8_t { SinglePass = 0 };

// Consumes `raw`; the bank it returns has no factored triples and zero
// support yet.
Result<TableBank> purify(RawMap raw, double intercept, const WeightCache& weights, const MergedGrids& grids,
                         PurifyMode mode);

// A table seen along axis p: `outer` cells before it, `extent` on it and
// `inner` after it (row-major).
struct SliceLayout {
  std::uint64_t outer = 1;
  std::uint64_t extent = 0;
  std::uint64_t inner = 1;
};
SliceLayout slice_layout(std::span<const std::uint32_t> shape, std::size_t p);

// What a failed lookup of the slice means reports, so that centring and the
// purity check each name their own step.
struct SliceTexts {
  const char* position;  // p is not an axis of the table
  const char* weights;   // fewer weights than cells along p
  const char* coord;     // the storage does not fit the shape
};
inline constexpr SliceTexts kCentringTexts{"purify axis position escaped support",
                                           "centering cell escaped axis weights", "centering coord out of range"};

// The weighted mean of a table along axis p under w: sum over c of w[c] x
// T[.., c, ..], one entry per setting of the other axes, row-major.
Result<std::vector<double>> weighted_slice_means(const Tensor& t, std::size_t p, std::span<const double> w,
                                                 const SliceTexts& texts);

// The weighted variance of a table: S2 - S1^2 over its cells.
Result<double> table_variance(const Tensor& values, const FeatureSet& fs, const WeightCache& weights);

// Counts the rows of `matrix` (laid out like the model's axes) per cell of
// every table of the bank.
Status fill_support(TableBank& bank, const MergedGrids& grids, const data::BinnedMatrix& matrix);

}  // namespace fq::explain
