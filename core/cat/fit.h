// Fitting the target-statistic encoder of one categorical column.
//
// Every row contributes a pair (a, b) of float64: its weighted target (or
// weighted log target) and its weight (or weighted exposure). A level's
// encoding shrinks its mean A / B towards the column's base rate with prior
// strength m; its training encodings (leakage.h) use the same shrinkage over
// sums that leave the row's own target out. The fit is sequential and
// deterministic from its seed; callers encode columns in parallel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cat/encoder.h"
#include "core/cat/ts_config.h"
#include "core/data/grid.h"
#include "core/error.h"

namespace fq::cat {

// The label of the level that stands for every label whose total weight is
// below `min_data_per_group`.
inline constexpr std::string_view kRareLabel = "__fen_quill_rare__";

struct RowPair {
  double a = 0.0;  // w·y, or w·ln(y) for LogMean
  double b = 0.0;  // w, or w·exposure for a rate
  bool operator==(const RowPair&) const = default;
};

struct CatFit {
  CatEncoder encoder;           // full-data encoder, levels sorted by encoding, Fisher bins, Fixed m
  std::vector<float> training;  // one leakage-free training encoding per row, in row order
};

// `weights` and `exposure`, when given, hold one value per row; missing
// weights count as 1.
Result<CatFit> fit_cat_encoder(std::span<const std::string> labels, std::span<const float> y,
                               std::optional<std::span<const float>> weights,
                               std::optional<std::span<const float>> exposure, std::uint64_t seed,
                               data::FeatureId raw, data::TsEncodingId id, const TsConfig& config);

// (sum_wy + base·m) / (sum_w + m) as float32; `smooth` must be Fixed.
Result<float> shrunken_encoding(const Smooth& smooth, double sum_wy, double sum_w, float base);

// shrunken_encoding over a level's sums, or `base` when they carry no
// positive weight: every encoding of a level goes through here.
Result<float> encoding_or_base(const Smooth& smooth, double sum_wy, double sum_w, float base);

// `smooth` as Fixed: unchanged when it is Fixed, else m estimated from the
// spread of the level means around `base` (between) and of the rows around
// their level's mean (within). `levels` holds each row's level label.
Result<Smooth> resolve_smooth(std::span<const std::string_view> levels, std::span<const RowPair> pairs,
                              const Smooth& smooth, float base);

}  // namespace fq::cat
