// The columns of a fit or a prediction, binned into a `BinnedMatrix`.
//
// Numeric columns are binned under border grids (core/data), categorical
// columns through their target-statistic encoders (core/cat). This file sits
// above both so that the arrows between the folders point one way: grids are
// used by the encoders, and both by the column binning here.
//
// Training (`bin_train_columns`) builds a grid per numeric column and fits
// an encoder per categorical column; a categorical axis of the training
// matrix holds the bins of the leakage-free training encodings, while the
// model keeps only the full-data encoder. Serving (`bin_serve_columns`)
// rebuilds a model's axes from new data: each axis finds its column by
// identifier and bins it with the model's grid, categorical labels first
// mapped to their full-data encodings (an unseen label to the encoder's
// base). Axis order is fixed: numeric columns first, then categorical ones,
// each in the caller's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cat/encoder.h"
#include "core/cat/ts_config.h"
#include "core/data/bin.h"
#include "core/data/grid.h"
#include "core/error.h"

namespace fq::engine {

// A numeric column named by its raw feature.
struct NumericColumn {
  std::span<const float> values;
  data::FeatureId raw = 0;
};

// A categorical column: one label per row.
struct CategoricalColumn {
  std::span<const std::string> levels;
  data::FeatureId raw = 0;
  data::TsEncodingId encoding = 0;
};

// A categorical column to fit an encoder on.
struct CategoricalTrainColumn {
  CategoricalColumn column;
  cat::TsConfig config;
};

// What the training binner needs beside the columns.
struct TrainBinning {
  std::size_t n_rows = 0;  // the length of the target
  std::span<const float> y;
  std::optional<std::span<const float>> weights;
  std::optional<std::span<const float>> exposure;
  data::BinConfig config;
  std::uint64_t seed = 0;
};

struct FittedBinnedData {
  data::BinnedMatrix matrix;
  cat::CatEncoderStore encoders;  // one per categorical column, in their order
};

Result<FittedBinnedData> bin_train_columns(std::span<const NumericColumn> numeric,
                                           std::span<const CategoricalTrainColumn> categorical,
                                           const TrainBinning& binning);

// Bins new data with a model's grids, provenance and encoders; the result is
// laid out exactly like the model's axes. Columns no axis refers to are
// ignored. `n_rows`, when given, is the row count of the data (the rows of x,
// which has them even with no columns); every column must have that many.
// Without it the first column sets the count, and no columns means no rows.
Result<data::BinnedMatrix> bin_serve_columns(std::span<const NumericColumn> numeric,
                                             std::span<const CategoricalColumn> categorical,
                                             std::span<const data::BorderGrid> grids,
                                             std::span<const data::AxisProvenance> provenance,
                                             const cat::CatEncoderStore& encoders,
                                             std::optional<std::size_t> n_rows = std::nullopt);

}  // namespace fq::engine
