/*
 * Binds and evaluates a model's correction tables. `bind_corrections` checks each table's arrays
 * and every matrix code once, up front, so `add_correction` can read cells through raw pointers
 * with only a final index check. `correction_sum` instead checks every lookup as it goes. It
 * serves both `correction_sum_of_row`, over a binned matrix row, and `Model::correction_delta`,
 * over a single row span. When a whole-column check fails, `first_correction_error` walks row by
 * row to name the first failing row and axis.
 */
#include "core/engine/correction.h"

#include <algorithm>

#include "core/format.h"

namespace fq::engine {
namespace {

// The literal per-row walk of one table, run only when the fast check found
// a bad axis or bin, so that the error is the one of the first failing row
// and axis.
CoreError first_correction_error(const CorrectionTable& c, const data::BinnedMatrix& matrix) {
  // Rows outer and axes inner, in table order, so the error is for the smallest failing row and,
  // within it, its first failing axis.
  for (std::size_t r = 0; r < matrix.n_rows; ++r) {
    for (std::size_t p = 0; p < c.axes.size(); ++p) {
      const std::uint32_t axis = c.axes[p];
      if (axis >= matrix.data.size()) {
        return CoreError::shape_mismatch(fmt::cat("matrix has no axis ", axis, " for correction"));
      }
      const std::vector<std::uint8_t>& column = matrix.data[axis];
      if (r >= column.size()) return CoreError::internal("correction column shorter than n_rows");
      const std::uint8_t b = column[r];
      if (b >= c.bin_to_cell[p].size()) {
        return CoreError::invalid_input(fmt::cat("correction: model bin ", b, " outside bin_to_cell axis ", axis));
      }
    }
  }
  // Reached only if the fast check flagged a table that this walk finds clean.
  return CoreError::internal("correction check found no failing row");
}

// The float64 sum of one row's correction values; `bin_at(axis)` gives the
// row's bin on a model axis.
template <class BinAt>
Result<double> correction_sum(const CorrectionBank& bank, BinAt&& bin_at) {
  double sum = 0.0;
  for (const CorrectionTable& c : bank.tables) {
    // Row-major index: shape {3, 4} with cells 2 then 1 gives flat = 2, then 2 * 4 + 1 = 9.
    std::uint64_t flat = 0;
    for (std::size_t p = 0; p < c.axes.size(); ++p) {
      // Each array is checked before it is indexed, so a malformed table returns an error instead
      // of reading out of range.
      if (p >= c.bin_to_cell.size()) return fail(CoreError::internal("correction bin_to_cell shorter than axes"));
      if (p >= c.shape.size()) return fail(CoreError::internal("correction shape shorter than axes"));
      const std::uint32_t axis = c.axes[p];
      FQ_ASSIGN_OR_RETURN(const std::uint8_t b, bin_at(axis));
      if (b >= c.bin_to_cell[p].size()) {
        return fail(CoreError::invalid_input(
            fmt::cat("correction: model bin ", b, " outside bin_to_cell for axis ", axis)));
      }
      flat = flat * c.shape[p] + c.bin_to_cell[p][b];
    }
    // Also catches a values array shorter than the product of the shape.
    if (flat >= c.values.size()) return fail(CoreError::internal("correction flat index escaped values"));
    // Accumulated in float64, table by table in bank order.
    sum += c.values[flat];
  }
  return sum;
}

CoreError no_axis_for_lookup(std::uint32_t axis) {
  return CoreError::shape_mismatch(fmt::cat("row has no axis ", axis, " for correction lookup"));
}

}  // namespace

Result<std::vector<BoundCorrection>> bind_corrections(const std::optional<CorrectionBank>& bank,
                                                      const data::BinnedMatrix& matrix) {
  std::vector<BoundCorrection> out;
  // No bank binds nothing: an empty vector, not an error.
  if (!bank) return out;
  FQ_TRY(guard_alloc("correction binding", [&] { out.reserve(bank->tables.size()); }));
  for (const CorrectionTable& c : bank->tables) {
    // `BoundCorrection` holds at most three axes.
    if (c.axes.size() > 3) return fail(CoreError::internal("correction table order escaped 1..=3"));
    if (c.bin_to_cell.size() < c.axes.size()) return fail(CoreError::internal("correction bin_to_cell shorter than axes"));
    if (c.shape.size() < c.axes.size()) return fail(CoreError::internal("correction shape shorter than axes"));
    BoundCorrection t;
    t.order = c.axes.size();
    t.values = c.values.data();
    t.n_values = c.values.size();
    bool clean = true;
    for (std::size_t p = 0; p < t.order; ++p) {
      const std::uint32_t axis = c.axes[p];
      t.bin_to_cell[p] = c.bin_to_cell[p].data();
      t.shape[p] = c.shape[p];
      // A missing axis is recorded and the loop goes on. With rows, the row walk builds the error;
      // with none, the table is bound with that column pointer left null.
      if (axis >= matrix.data.size()) {
        clean = false;
        continue;
      }
      const std::vector<std::uint8_t>& column = matrix.data[axis];
      if (column.size() < matrix.n_rows) return fail(CoreError::internal("correction column shorter than n_rows"));
      t.columns[p] = column.data();
      // One max over the column replaces a per-row check: if the largest code fits
      // `bin_to_cell[p]`, every code does.
      if (matrix.n_rows > 0 && max_code(column.data(), matrix.n_rows) >= c.bin_to_cell[p].size()) clean = false;
    }
    if (!clean && matrix.n_rows > 0) return fail(first_correction_error(c, matrix));
    out.push_back(t);
  }
  return out;
}

Status add_correction(const BoundCorrection& t, std::size_t begin, std::span<float> acc) {
  for (std::size_t k = 0; k < acc.size(); ++k) {
    std::uint64_t flat = 0;
    // No per-code range check here, since binding already checked every code; `begin + k` must be
    // a row of the bound matrix.
    for (std::size_t p = 0; p < t.order; ++p) flat = flat * t.shape[p] + t.bin_to_cell[p][t.columns[p][begin + k]];
    if (flat >= t.n_values) return fail(CoreError::internal("correction flat index escaped values"));
    // Rounded to float32 per table, so the result can differ from adding one float64 sum.
    acc[k] = acc[k] + static_cast<float>(t.values[flat]);
  }
  return {};
}

Result<double> correction_sum_of_row(const CorrectionBank& bank, const data::BinnedMatrix& matrix, std::uint32_t r) {
  return correction_sum(bank, [&](std::uint32_t axis) -> Result<std::uint8_t> {
    if (axis >= matrix.data.size()) return fail(no_axis_for_lookup(axis));
    const std::vector<std::uint8_t>& column = matrix.data[axis];
    if (r >= column.size()) return fail(CoreError::internal("score_trees_rows column shorter than n_rows"));
    return column[r];
  });
}

bool has_tables(const std::optional<CorrectionBank>& bank) { return bank && !bank->tables.empty(); }

std::uint8_t max_code(const std::uint8_t* column, std::size_t n) {
  std::uint8_t m = 0;
  // Returns 0 when n is 0.
  for (std::size_t r = 0; r < n; ++r) m = std::max(m, column[r]);
  return m;
}

Result<double> Model::correction_delta(std::span<const std::uint8_t> row) const {
  if (!correction) return 0.0;
  // Without a bank the delta is 0; `row[axis]` is the row's bin on that model axis.
  return correction_sum(*correction, [&](std::uint32_t axis) -> Result<std::uint8_t> {
    if (axis >= row.size()) return fail(no_axis_for_lookup(axis));
    return row[axis];
  });
}

}  // namespace fq::engine
