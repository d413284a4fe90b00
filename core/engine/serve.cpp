/*
 * Bins new data onto a model's axes so the scorer can use it. Without categorical columns,
 * bin_by_position checks that x has one column per model grid, each n_rows long, and bins column j
 * with grid j in parallel. It then stamps the model's grids, provenance and row count on the
 * result. With categorical columns, serve_unguarded pairs each column with a FeatureId and hands
 * them, with the model's categorical encoders, to bin_serve_columns. The public entry runs all of
 * this inside guard_alloc under the label "serve matrix".
 */
#include "core/engine/serve.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "core/engine/columns.h"
#include "core/format.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

// The matrix keeps its row count as uint32, so this bounds both the row count and the feature id
// range.
constexpr std::size_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

Result<data::BinnedMatrix> bin_by_position(const Model& model, std::span<const std::vector<float>> columns,
                                           std::size_t n_rows) {
  // Position is the only link between x and the model on this path. A different column count, such
  // as 3 columns against 4 grids, is a shape mismatch.
  if (columns.size() != model.grids.size()) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("x has ", columns.size(), " columns, model has ", model.grids.size(), " features")));
  }
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (columns[j].size() != n_rows) {
      return fail(CoreError::shape_mismatch(
          fmt::cat("x column ", j, " len ", columns[j].size(), " != n_rows ", n_rows)));
    }
  }
  // Columns are binned on the team; a binning error is the first column's.
  data::BinnedMatrix m;
  FQ_ASSIGN_OR_RETURN(m.data, par::map<std::vector<std::uint8_t>>(columns.size(), [&](std::size_t j) {
    return data::bin_values(columns[j], model.grids[j]);
  }));
  // Checked before the narrowing cast to uint32 below, where 2^32 rows would become 0.
  if (n_rows > kMaxU32) return fail(CoreError::invalid_input("more than u32::MAX rows is out of scope"));
  m.grids = model.grids;
  m.provenance = model.provenance;
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  return m;
}

Result<data::BinnedMatrix> serve_unguarded(const Model& model, std::span<const std::vector<float>> columns,
                                           std::size_t n_rows,
                                           const std::optional<std::vector<std::vector<std::string>>>& cat_x) {
  if (!cat_x) return bin_by_position(model, columns, n_rows);
  // Ids run from 0 to total - 1. A total of up to 2^32 keeps the largest id at u32::MAX.
  if (columns.size() + cat_x->size() > kMaxU32 + 1) {
    return fail(CoreError::invalid_input("more than u32::MAX features is out of scope for v1"));
  }
  std::vector<NumericColumn> numeric;
  numeric.reserve(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    numeric.push_back({columns[j], static_cast<data::FeatureId>(j)});
  }
  std::vector<CategoricalColumn> categorical;
  categorical.reserve(cat_x->size());
  for (std::size_t k = 0; k < cat_x->size(); ++k) {
    // Categorical ids follow the numeric ones: with 3 numeric and 2 categorical columns they are 3
    // and 4.
    categorical.push_back({(*cat_x)[k], static_cast<data::FeatureId>(columns.size() + k), 0});
  }
  return bin_serve_columns(numeric, categorical, model.grids, model.provenance, model.schema.cat_encoders,
                                 n_rows);
}

}  // namespace

Result<data::BinnedMatrix> serve_binned_for_model(const Model& model, std::span<const std::vector<float>> columns,
                                                  std::size_t n_rows,
                                                  const std::optional<std::vector<std::vector<std::string>>>& cat_x) {
  return guard_alloc("serve matrix", [&] { return serve_unguarded(model, columns, n_rows, cat_x); });
}

}  // namespace fq::engine
