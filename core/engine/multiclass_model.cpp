/*
 * Checks and scores a `MultiClassModel`. `validate` checks the version and counts, validates each
 * class model, and holds every class to class 0's grids and provenance. `predict_raw` relies on
 * that: it checks the matrix once against class 0, scores each class into a scratch column and
 * interleaves the columns row-major. `predict_proba` turns each row of those logits into
 * probabilities in place.
 */
#include "core/engine/multiclass_model.h"

#include <limits>
#include <span>

#include "core/format.h"
#include "core/loss/softmax.h"

namespace fq::engine {

Status MultiClassModel::validate() const {
  if (schema_version != kSchemaVersion) {
    return fail(CoreError::serialization(
        fmt::cat("multiclass schema_version ", schema_version, " != build schema_version ", kSchemaVersion)));
  }
  const std::size_t n_classes = classes.size();
  if (n_classes < 2) {
    return fail(CoreError::invalid_input(fmt::cat("multiclass model must have >= 2 classes, got ", n_classes)));
  }
  if (class_labels.size() != n_classes) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("multiclass class_labels len ", class_labels.size(), " != class count ", n_classes)));
  }
  const Model& first = classes[0];
  FQ_TRY(first.validate());
  for (std::size_t k = 1; k < n_classes; ++k) {
    const Model& m = classes[k];
    FQ_TRY(m.validate());
    bool same = m.grids.size() == first.grids.size();
    // Grids are compared axis by axis with `same_grid`; the loop stops at the first difference or
    // when the axis counts differ.
    for (std::size_t j = 0; same && j < m.grids.size(); ++j) same = data::same_grid(m.grids[j], first.grids[j]);
    if (!same) return fail(CoreError::shape_mismatch(fmt::cat("multiclass class ", k, " grids differ from class 0")));
    if (m.provenance != first.provenance) {
      return fail(CoreError::shape_mismatch(fmt::cat("multiclass class ", k, " provenance differ from class 0")));
    }
  }
  return {};
}

Result<std::vector<float>> MultiClassModel::predict_raw(const data::BinnedMatrix& matrix) const {
  const std::size_t n_classes = classes.size();
  const std::size_t n = matrix.n_rows;
  // `predict_raw` does not call `validate`, so zero classes is caught here, before the division
  // below.
  if (n_classes == 0) return fail(CoreError::internal("multiclass model has no classes"));
  // Tests n * n_classes for overflow by division before the product is formed.
  if (n > std::numeric_limits<std::size_t>::max() / n_classes) {
    return fail(CoreError::internal("multiclass raw score size overflows usize"));
  }
  std::vector<float> out;
  std::vector<float> scratch;
  FQ_TRY(guard_alloc("multiclass raw scores", [&] {
    out.assign(n * n_classes, 0.0f);
    scratch.assign(n, 0.0f);
  }));
  // One check serves every class only because `validate` has made all grids and provenance equal
  // to class 0's.
  FQ_TRY(classes[0].validate_binned_matrix(matrix));
  for (std::size_t k = 0; k < n_classes; ++k) {
    FQ_TRY(classes[k].score_trees_prevalidated(matrix, std::nullopt, scratch));
    // Class k's scores go to column k of the row-major result: row i, class k lands at i *
    // n_classes + k.
    for (std::size_t i = 0; i < n; ++i) out[i * n_classes + k] = scratch[i];
  }
  return out;
}

Result<std::vector<float>> MultiClassModel::predict_proba(const data::BinnedMatrix& matrix) const {
  FQ_ASSIGN_OR_RETURN(std::vector<float> p, predict_raw(matrix));
  const std::size_t n_classes = classes.size();
  // Steps one row (n_classes entries) at a time. `p.size()` is a whole multiple of n_classes, so
  // no partial row is left.
  for (std::size_t at = 0; at < p.size(); at += n_classes) loss::softmax_row(std::span<float>(p).subspan(at, n_classes));
  return p;
}

}  // namespace fq::engine
