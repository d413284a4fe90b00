// The native softmax multiclass model: K ordinary single-output models, one
// per class, whose raw scores are the class logits, and the class labels.
//
// Every class model reads the same axes (equal grids and provenance, which
// `validate` enforces), so one binned matrix, laid out for class 0, serves
// all of them. Each class model is a complete `Model` (loss Softmax, link
// Identity, its log prior as base score) and can be explained and exported
// on its own. Like `Model`, a `MultiClassModel` is immutable once built and
// may be scored from several threads at once.
//
// Results are row-major: row i, class k at i * K + k.
//
// Fields are declared in the order the multiclass envelope writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/error.h"

namespace fq::engine {

struct MultiClassModel {
  std::vector<Model> classes;  // class-index order
  // One per class, in the same order. Labels may repeat in a model read from
  // a document; a fit refuses that.
  std::vector<std::string> class_labels;
  std::uint32_t schema_version = kSchemaVersion;

  // The structural check: versions, class and label counts, every class
  // model on its own, then each class's grids and provenance against class
  // 0's; the first violation is returned.
  Status validate() const;

  // The raw class scores of every row (n_rows * K); the matrix is checked
  // against class 0's model first.
  Result<std::vector<float>> predict_raw(const data::BinnedMatrix& matrix) const;
  // The softmax of each row of `predict_raw`, row by row.
  Result<std::vector<float>> predict_proba(const data::BinnedMatrix& matrix) const;

  bool operator==(const MultiClassModel&) const = default;
};

}  // namespace fq::engine
