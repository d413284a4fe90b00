/*
 * Copies the listed rows of a binned matrix, with their y, weight and exposure, into one owned fit
 * dataset, in list order with repeats kept. row_subset sizes every column first, then copies codes
 * column by column, and gathers the float arrays through gather and gather_optional. Any row index
 * past the end of a source array fails with an internal error, and no partial result is returned.
 */
#include "core/engine/row_subset.h"

#include <limits>

namespace fq::engine {
namespace {

// values[rows[k]] for every k; a row beyond `values` is a defect of the
// caller, who drew the rows from the same data.
Result<std::vector<float>> gather(std::span<const float> values, std::span<const std::uint32_t> rows) {
  std::vector<float> out;
  FQ_TRY(guard_alloc("row subset data", [&] { out.resize(rows.size()); }));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k] >= values.size()) return fail(CoreError::internal("row subset escaped binned column"));
    out[k] = values[rows[k]];
  }
  return out;
}

Result<std::optional<std::vector<float>>> gather_optional(const std::optional<std::vector<float>>& values,
                                                          std::span<const std::uint32_t> rows) {
  // An absent array stays absent rather than becoming an empty vector.
  if (!values) return std::optional<std::vector<float>>();
  FQ_ASSIGN_OR_RETURN(std::vector<float> out, gather(*values, rows));
  return std::optional<std::vector<float>>(std::move(out));
}

}  // namespace

Result<OwnedFitData> row_subset(const data::BinnedMatrix& matrix, std::span<const float> y,
                                const std::optional<std::vector<float>>& weight,
                                const std::optional<std::vector<float>>& exposure,
                                std::span<const std::uint32_t> rows) {
  // Checked first because n_rows is stored as uint32 below; the list itself may be longer than
  // each index allows.
  if (rows.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::invalid_input("row subset has more than u32::MAX rows"));
  }
  OwnedFitData out;
  FQ_TRY(guard_alloc("row subset column", [&] {
    out.matrix.grids = matrix.grids;
    out.matrix.provenance = matrix.provenance;
    out.matrix.data.resize(matrix.data.size());
    for (std::vector<std::uint8_t>& column : out.matrix.data) column.resize(rows.size());
  }));
  out.matrix.n_rows = static_cast<std::uint32_t>(rows.size());
  for (std::size_t j = 0; j < matrix.data.size(); ++j) {
    const std::vector<std::uint8_t>& from = matrix.data[j];
    std::vector<std::uint8_t>& to = out.matrix.data[j];
    for (std::size_t k = 0; k < rows.size(); ++k) {
      // Each index is checked against this column's own length, not a single row count.
      if (rows[k] >= from.size()) return fail(CoreError::internal("row subset escaped binned column"));
      to[k] = from[rows[k]];
    }
  }
  FQ_ASSIGN_OR_RETURN(out.y, gather(y, rows));
  FQ_ASSIGN_OR_RETURN(out.weight, gather_optional(weight, rows));
  FQ_ASSIGN_OR_RETURN(out.exposure, gather_optional(exposure, rows));
  return out;
}

}  // namespace fq::engine
