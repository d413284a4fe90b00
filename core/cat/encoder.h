// Categorical target-statistic encoders, as a model's schema holds them.
//
// A model owns one encoder per categorical (raw feature, encoding) pair; the
// serving binner maps level strings through it and every categorical axis of
// the model names one. The records are plain data, written to and read from
// model documents field by field in the order declared here; fit.h fits
// them, and the functions below serve a fitted one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/cat/ts_config.h"
#include "core/data/grid.h"
#include "core/error.h"

namespace fq::cat {

class EncodingMap;  // core/cat/encoding_map.h

// One level of a column: a label, or the bucket of rare labels.
struct CatLevel {
  std::string label;                 // or "__fen_quill_rare__"
  std::vector<std::string> members;  // the raw labels it stands for, ascending
  float encoding = 0.0f;             // full-data smoothed statistic
  std::uint8_t bin = 0;              // 1..254; 0 is the missing bin
  float weight = 0.0f;               // total weight of the level's rows
  bool operator==(const CatLevel&) const = default;
};

struct CatEncoder {
  data::FeatureId raw = 0;
  data::TsEncodingId id = 0;
  std::vector<CatLevel> levels;  // by encoding ascending, ties by label bytes
  float base = 0.0f;             // the prior: the column's overall statistic
  TsConfig config;               // as used, smoothing resolved to Fixed

  // The grid of the column's axis: a border between each two adjacent
  // levels of different bins, so that binning a level's own encoding gives
  // its bin. Checks the levels (a decoded encoder is outside input).
  Result<data::BorderGrid> border_grid() const;
  // Label -> encoding for every level label and member label, built once
  // for encoding many rows (include core/cat/encoding_map.h to call it).
  Result<EncodingMap> encoding_map() const;

  bool operator==(const CatEncoder&) const = default;
};

// The order of `CatEncoder::levels`: encoding ascending under the float
// total order (-0 before +0), ties by label bytes.
bool level_before(const CatLevel& x, const CatLevel& y);

struct CatEncoderStore {
  std::vector<CatEncoder> encoders;  // in categorical column order

  // The first encoder of `raw` with encoding `id`, or nullptr.
  const CatEncoder* find(data::FeatureId raw, data::TsEncodingId id) const {
    for (const CatEncoder& e : encoders) {
      if (e.raw == raw && e.id == id) return &e;
    }
    return nullptr;
  }
  bool operator==(const CatEncoderStore&) const = default;
};

}  // namespace fq::cat
