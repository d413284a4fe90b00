// Dense float64 matrices and Cholesky solves, for the fully corrective refit.
//
// `DenseMatrix` is row-major. Its element count and every checked access are
// guarded against index overflow; kernels take a row (or the whole array)
// once and index inside it.
//
// `cholesky_factor` overwrites the lower triangle of a symmetric matrix A
// with L, A = L Lᵀ, reading only the lower triangle. It is blocked in tiles of
// a fixed size (kCholeskyTile) so that the O(n³) part runs as tile updates on
// the thread team. Every entry is computed by the same operations whatever
// the thread count: with blocks K = 0, 1, ... of kCholeskyTile columns and j
// in block J,
//
//   a_ij <- a_ij - s_0 - s_1 - ... - s_(J-1),  s_K = Σ_{k in K} l_ik l_jk
//           (each s_K summed from 0 in increasing k by one task),
//   then within block J, a_ij <- a_ij - l_ik l_jk for k = J·tile .. j-1,
//   and l_ij = a_ij / l_jj, or l_jj = sqrt(a_jj).
//
// The order is fixed by the tile size, a compile-time constant, so factors
// are bit-identical for any number of threads.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace fq::engine {

inline constexpr std::size_t kCholeskyTile = 64;

class DenseMatrix {
 public:
  DenseMatrix() = default;

  // A rows x cols matrix of zeros. An element count beyond size_t is
  // `Internal` {overflow}; an allocation failure "{label} allocation failed".
  static Result<DenseMatrix> zeros(std::size_t rows, std::size_t cols, std::string_view label,
                                   std::string_view overflow);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }

  Result<double> at(std::size_t i, std::size_t j) const;
  Status set(std::size_t i, std::size_t j, double v);
  Status add(std::size_t i, std::size_t j, double v);

  // Row i, whole.
  Result<std::span<double>> row(std::size_t i);
  Result<std::span<const double>> row(std::size_t i) const;

  // Takes `other`'s values; the shapes must agree.
  Status assign(const DenseMatrix& other);

  // All values, row after row.
  std::span<double> values() { return values_; }
  std::span<const double> values() const { return values_; }

 private:
  Result<std::size_t> offset(std::size_t i, std::size_t j) const;

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<double> values_;
};

// Factors the symmetric square matrix `a` in place (see above). false when a
// pivot is not finite and strictly positive: the matrix is not numerically
// positive definite, and `a` is left partly overwritten.
Result<bool> cholesky_factor(DenseMatrix& a);

// x with L Lᵀ x = r, for the lower factor L of `cholesky_factor`.
Result<std::vector<double>> cholesky_solve(const DenseMatrix& l, std::span<const double> r);

}  // namespace fq::engine
