// A fit's own copy of some rows of its data: what one outer bag or one side
// of a held-out split fits on.
//
// The copy keeps the matrix's grids, provenance and axis order and copies
// each column's codes, y, and the weight and exposure arrays (when given) in
// the order of the row list, which may repeat rows (a bootstrap draw). It
// owns everything, so several fits may each hold one while they run
// concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/bin.h"
#include "core/error.h"

namespace fq::engine {

struct OwnedFitData {
  data::BinnedMatrix matrix;
  std::vector<float> y;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
};

// The listed rows of the matrix, y, weight and exposure, in list order.
Result<OwnedFitData> row_subset(const data::BinnedMatrix& matrix, std::span<const float> y,
                                const std::optional<std::vector<float>>& weight,
                                const std::optional<std::vector<float>>& exposure,
                                std::span<const std::uint32_t> rows);

}  // namespace fq::engine
