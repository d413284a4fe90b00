// The rating export: a table bank written as self-describing rating tables,
// and the rating basis that chooses reference cells for some of them.
//
// Rebasing a table at cell r subtracts the table's value there from every
// cell and adds it to the intercept, so every score is unchanged but the
// table reads relative to a chosen level. Only the exported copy is rebased,
// after the bank has passed its checks (a rebased table is no longer
// centred). Factored triples cannot be rebased: their boxes are not a full
// table.
//
// The document is output only. Its key order and pretty layout are fixed:
// two-space indentation, shortest round-trip numbers, null for non-finite
// ones, no trailing newline.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model.h"
#include "core/error.h"
#include "core/explain/bank.h"
#include "core/explain/weights.h"
#include "core/loss/objective.h"
#include "core/serialize/json_writer.h"

namespace fq::serialize {

struct RatingReference {
  std::vector<std::uint32_t> feature_set;
  std::vector<std::uint32_t> coord;
};

struct RatingBasis {
  std::vector<RatingReference> reference;

  // The coordinates of the first reference naming exactly `feature_set`.
  std::optional<std::vector<std::uint32_t>> coord_for(const explain::FeatureSet& feature_set) const;
};

// Reads the named form {"reference": [{"feature_set": [...], "coord": [...]}]}
// or the positional form [[[feature_set, coord], ...]]; unknown members are
// ignored. Failures are `Serialization` errors carrying the reader's message.
Result<RatingBasis> read_rating_basis(std::string_view text);

// The `basis_json` argument: none stays none; text that does not read as a
// basis is `Serialization` "could not parse RatingBasis JSON: {reader's
// message}".
Result<std::optional<RatingBasis>> parse_rating_basis(std::optional<std::string_view> text);

// For a categorical feature, which labels fall in which cell. The borders
// of its axis cut the labels' encodings, so a reader of the export needs
// these lists to find a label's cell.
struct CategoricalCells {
  std::vector<std::vector<std::string>> labels;  // per cell, the raw labels in it
  std::uint32_t unseen = 0;                       // the cell of a label not seen in training
};

struct AxisExport {
  std::uint32_t raw = 0;
  std::string name;
  std::vector<float> borders;
  std::uint32_t cells = 0;
  std::optional<CategoricalCells> levels;  // categorical features only
};

struct RatingTable {
  std::vector<std::uint32_t> feature_set;
  std::vector<std::string> feature_names;
  std::vector<AxisExport> axes;
  std::vector<std::uint32_t> shape;
  std::vector<double> values;
  std::optional<std::vector<double>> relativities;  // log link only
  std::vector<double> support;
  std::optional<std::vector<double>> se_band;
  double variance = 0.0;
  double sobol = 0.0;
};

struct RatingFactored {
  std::vector<std::uint32_t> feature_set;
  std::vector<std::string> feature_names;
  std::vector<explain::FactoredBoxExport> boxes;
  double variance = 0.0;
  double sobol = 0.0;
};

struct RatingExport {
  std::uint32_t format_version = 1;
  std::uint32_t schema_version = 2;
  loss::Link link = loss::Link::Identity;
  loss::ObjectiveTag objective;
  double f0 = 0.0;
  explain::RefMeasure reference_measure;
  std::vector<RatingTable> tables;  // largest Sobol share first
  std::vector<RatingFactored> factored;
};

Result<RatingExport> to_rating_export(const explain::TableBank& bank, loss::Link link,
                                      const engine::ExactnessMode& mode, const engine::ModelSchema& schema,
                                      const std::optional<RatingBasis>& basis);

// The pretty JSON text of an export.
Result<std::string> rating_export_json(const RatingExport& doc);
// The same text written into `sink` as it is formatted, for a caller that
// keeps it in a buffer of its own (a Python str) without a copy beside it:
// a large bank's runs to gigabytes.
Status write_rating_export_text(const RatingExport& doc, TextSink& sink);
// The export as the next value of `w`, at whatever depth `w` is.
Status write_rating_export(JsonWriter& w, const RatingExport& doc);

// The exports of a multiclass model's classes as one pretty object keyed by
// class label, written into `sink` as above. A map holds them because that
// is the object's order (labels in ascending byte order) and because a
// repeated label keeps one export only, the one its caller stored last.
Status write_rating_exports_by_label(const std::map<std::string, RatingExport>& exports, TextSink& sink);

}  // namespace fq::serialize
