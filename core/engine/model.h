// The single-output model record: base score, scaled oblivious trees, the
// axes they read, and optional cell-correction tables.
//
// A row's raw score is f0 + sum over trees of alpha x leaf, then the
// correction tables, all on the link scale; the prediction is the inverse
// link of it. Every model that is built or read passes `validate` before it
// is handed out, so scorers trust its structure (split axes exist, bin_le is
// inside its grid, correction cells are inside their tables). A `Model` owns
// all its arrays and is immutable once built: any number of threads may score
// with one model at the same time.
//
// Fields are declared in the order the model document writes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cat/encoder.h"
#include "core/data/bin.h"
#include "core/data/grid.h"
#include "core/engine/tree.h"
#include "core/error.h"
#include "core/loss/objective.h"

namespace fq::engine {

// The only schema version this build writes and accepts.
inline constexpr std::uint32_t kSchemaVersion = 2;

// Whether the model's score is exactly its stored parts. Every fitted model
// is Exact; Approximate only comes from reading such a document, and
// operations that need exactness refuse it with `reason`.
struct ExactnessMode {
  enum class Tag : std::uint8_t { Exact = 0, Approximate = 1 };
  Tag tag = Tag::Exact;
  std::string reason;  // Approximate only

  static ExactnessMode exact() { return {}; }
  static ExactnessMode approximate(std::string reason) { return {Tag::Approximate, std::move(reason)}; }
  bool is_exact() const { return tag == Tag::Exact; }
  bool operator==(const ExactnessMode& o) const {
    return tag == o.tag && (tag == Tag::Exact || reason == o.reason);
  }
};

// The name documents write for each `ExactnessMode::Tag`, indexed by its value.
inline constexpr std::array<std::string_view, 2> kExactnessModeNames{"Exact", "Approximate"};

// A dense table over 1 to 3 model axes, added to the raw score after the
// trees. Each axis maps its bin codes to cells through `bin_to_cell`; the
// cell (c0, c1, c2) is stored at ((c0 * shape[1]) + c1) * shape[2] + c2, so
// the first axis varies slowest.
struct CorrectionTable {
  std::vector<std::uint32_t> axes;                      // strictly ascending
  std::vector<std::uint32_t> shape;                     // cells per axis, in `axes` order
  std::vector<std::vector<std::uint32_t>> bin_to_cell;  // [p][bin]: one entry per bin of axis p's grid
  std::vector<double> values;                           // row-major, product(shape) entries
  bool operator==(const CorrectionTable&) const = default;
};

// Tables applied additively, in order, after the trees.
struct CorrectionBank {
  std::vector<CorrectionTable> tables;
  bool operator==(const CorrectionBank&) const = default;
};

// What the model's inputs are: one name and kind per axis, the categorical
// encoders the categorical axes refer to, and the objective.
struct ModelSchema {
  std::vector<std::string> feature_names;
  std::vector<data::AxisKind> feature_kinds;  // equal to the provenance kinds
  cat::CatEncoderStore cat_encoders;
  std::optional<std::vector<std::string>> class_labels;  // set by the Python layer
  loss::ObjectiveTag objective;
  bool operator==(const ModelSchema&) const = default;
};

// One boosting step: alpha multiplies the tree's leaf values.
struct ScaledTree {
  float alpha = 1.0f;
  ObliviousTree tree;
  bool operator==(const ScaledTree&) const = default;
};

struct Model {
  float f0 = 0.0f;  // base score on the link scale
  std::vector<ScaledTree> trees;  // boosting order
  std::vector<data::BorderGrid> grids;  // one per model axis
  std::vector<data::AxisProvenance> provenance;  // one per model axis
  loss::Link link = loss::Link::Identity;
  ExactnessMode mode;
  ModelSchema schema;
  std::uint32_t schema_version = kSchemaVersion;
  std::optional<CorrectionBank> correction;

  // The complete structural check; the first violation is returned.
  Status validate() const;

  // ---- Scoring (score.cpp, the correction tables in correction.cpp). Each
  // call runs on the calling thread only.

  // The matrix must be laid out exactly like the model's axes: same column
  // count, equal grids and provenance, full columns, codes inside the grids.
  Status validate_binned_matrix(const data::BinnedMatrix& matrix) const;

  // Raw scores of every row into `out` (n_rows entries). Per row, in float32:
  // s = (offset or 0) + f0; s = s + alpha_t * leaf_t for every tree in order
  // (product and sum rounded separately); s = s + float32(value) for every
  // correction table in order. The caller has validated the matrix.
  Status score_trees_prevalidated(const data::BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                                  std::span<float> out) const;
  // `validate_binned_matrix`, then `score_trees_prevalidated`.
  Status score_trees(const data::BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                     std::span<float> out) const;
  // Raw scores without offset mapped through the inverse link.
  Result<std::vector<float>> predict_binned(const data::BinnedMatrix& matrix) const;
  // Raw scores of the listed rows only (other entries of `out`, which has
  // n_rows entries, are left as they are). Per row: s = f0; the trees as
  // above; then s = s + float32(correction_delta), the tables summed in
  // float64 first.
  Status score_trees_rows(const data::BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                          std::span<float> out) const;

  // One row given as one bin code per model axis: the float64 sum of its
  // correction values (0 without corrections).
  Result<double> correction_delta(std::span<const std::uint8_t> row) const;
  // One row's full raw score accumulated in float64: f0, then
  // alpha x leaf per tree, then the correction delta.
  Result<double> ensemble_f64(std::span<const std::uint8_t> row) const;

  bool operator==(const Model&) const = default;
};

}  // namespace fq::engine
