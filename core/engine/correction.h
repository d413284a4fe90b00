// Correction tables in scoring: each table of a model's `CorrectionBank`
// adds one value per row, read at the row's cell (the row's bin on each of
// the table's axes mapped through `bin_to_cell`, flattened row-major).
//
// Two sums, fixed by the scoring calls that use them:
//   - `score_trees` adds the tables one by one to the float32 score, each
//     value rounded to float32 first (`bind_corrections`, `add_correction`);
//   - `score_trees_rows` and `Model::correction_delta` sum a row's values in
//     float64, tables in order, and the caller adds that sum once.
//
// A bound table borrows the matrix's columns and the bank's tables; both
// must outlive it. `Model::correction_delta` is defined in correction.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/error.h"

namespace fq::engine {

// One table bound to the matrix columns of its axes.
struct BoundCorrection {
  std::size_t order = 0;
  std::array<const std::uint8_t*, 3> columns{};
  std::array<const std::uint32_t*, 3> bin_to_cell{};
  std::array<std::uint64_t, 3> shape{};
  const double* values = nullptr;
  std::size_t n_values = 0;
};

// Binds every table of `bank` (none without one). A missing axis or a code
// outside a table's `bin_to_cell` is the error of the first failing row and
// axis, found by a row walk only when a whole-column check fails.
Result<std::vector<BoundCorrection>> bind_corrections(const std::optional<CorrectionBank>& bank,
                                                      const data::BinnedMatrix& matrix);

// IN-OUT acc[k] is the float32 score of row begin + k:
// acc[k] = acc[k] + float32(value of the row's cell).
Status add_correction(const BoundCorrection& t, std::size_t begin, std::span<float> acc);

// The float64 sum over the tables, in order, of matrix row `r`'s values.
Result<double> correction_sum_of_row(const CorrectionBank& bank, const data::BinnedMatrix& matrix, std::uint32_t r);

bool has_tables(const std::optional<CorrectionBank>& bank);

// The largest of the first `n` codes of a column (0 when n is 0): a whole
// column is checked against a bin count with it before any row is read.
std::uint8_t max_code(const std::uint8_t* column, std::size_t n);

}  // namespace fq::engine
