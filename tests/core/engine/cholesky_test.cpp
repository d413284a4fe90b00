/*
 * Tests the dense Cholesky routines. cholesky_factor overwrites a DenseMatrix with its lower
 * factor and returns false when a pivot is not finite and positive. cholesky_solve then solves A x
 * = r from that factor. The tests check a hand-worked 3×3 case, rejected pivots, accuracy across
 * kCholeskyTile block edges, bit-identical output over thread counts, and DenseMatrix's shape and
 * coordinate guards.
 */
#include "core/engine/cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/core/threads.h"

namespace fq::engine {
namespace {

// Builds a square matrix from its rows; each row must be as long as there are rows.
DenseMatrix matrix_of(const std::vector<std::vector<double>>& rows) {
  DenseMatrix m = *DenseMatrix::zeros(rows.size(), rows.size(), "test", "test overflow");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows.size(); ++j) EXPECT_TRUE(m.set(i, j, rows[i][j]));
  }
  return m;
}

TEST(Cholesky, FactorsAndSolvesASmallSystemByHand) {
  // A = L Lᵀ with L = [[2, 0, 0], [1, 2, 0], [0, 0.5, sqrt(2.75)]];
  // A x = r for x = (1, -1, 2).
  DenseMatrix a = matrix_of({{4, 2, 0}, {2, 5, 1}, {0, 1, 3}});
  // The error side of the Result means a failure inside the routine. A false value means the
  // matrix is not positive definite.
  const Result<bool> ok = cholesky_factor(a);
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(*ok);
  const double expected[3][3] = {{2, 0, 0}, {1, 2, 0}, {0, 0.5, std::sqrt(2.75)}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Only the lower triangle holds the factor, so the upper is not checked.
    for (std::size_t j = 0; j <= i; ++j) EXPECT_DOUBLE_EQ(*a.at(i, j), expected[i][j]) << i << "," << j;
  }
  // r = A x for x = (1, -1, 2): 4 - 2 + 0 = 2, 2 - 5 + 2 = -1, 0 - 1 + 6 = 5.
  const Result<std::vector<double>> x = cholesky_solve(a, std::vector<double>{2, -1, 5});
  ASSERT_TRUE(x.has_value());
  const double solution[3] = {1, -1, 2};
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR((*x)[j], solution[j], 1e-14);
}

TEST(Cholesky, RefusesAPivotThatIsNotFiniteAndStrictlyPositive) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<std::vector<double>> rows;
  };
  // Pivots for the first two: 1 - 2² = -3 (negative) and 1 - 1² = 0.
  const Case cases[] = {
      {"indefinite", {{1, 2}, {2, 1}}},
      {"singular: second pivot exactly 0", {{1, 1}, {1, 1}}},
      {"zero", {{0}}},
      {"negative", {{-1}}},
      {"NaN", {{nan}}},
      {"inf", {{inf}}},
  };
  for (const Case& c : cases) {
    DenseMatrix a = matrix_of(c.rows);
    const Result<bool> ok = cholesky_factor(a);
    ASSERT_TRUE(ok.has_value()) << c.what;
    EXPECT_FALSE(*ok) << c.what;
  }
}

// M = Bᵀ B + n I for a random B: symmetric, well conditioned.
DenseMatrix random_spd(std::size_t n, std::uint64_t seed) {
  // Adding n to the diagonal of BᵀB keeps every pivot well away from 0.
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<double> b(n * n);
  for (double& v : b) v = normal(gen);
  DenseMatrix m = *DenseMatrix::zeros(n, n, "test", "test overflow");
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = i == j ? static_cast<double>(n) : 0.0;
      // B is stored row-major as b[k * n + i], so the sum over k of B_ki B_kj is (BᵀB)_ij.
      for (std::size_t k = 0; k < n; ++k) s += b[k * n + i] * b[k * n + j];
      EXPECT_TRUE(m.set(i, j, s));
    }
  }
  return m;
}

TEST(Cholesky, BlockedFactorReproducesTheMatrixAndSolvesAcrossTileEdges) {
  // Sizes below, at and across the tile, with ragged last tiles.
  for (const std::size_t n : {std::size_t{1}, std::size_t{63}, kCholeskyTile, kCholeskyTile + 1,
                              2 * kCholeskyTile + 22}) {
    // The size doubles as the seed, so each size gets its own matrix.
    const DenseMatrix m = random_spd(n, n);
    DenseMatrix l = *DenseMatrix::zeros(n, n, "test", "test overflow");
    ASSERT_TRUE(l.assign(m));
    const Result<bool> ok = cholesky_factor(l);
    ASSERT_TRUE(ok.has_value() && *ok) << n;
    // (L Lᵀ)_ij from the lower triangle alone.
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        double s = 0.0;
        for (std::size_t k = 0; k <= j; ++k) s += *l.at(i, k) * *l.at(j, k);
        // The error is divided by n because entries of M, and so rounding, grow with the size.
        worst = std::max(worst, std::fabs(s - *m.at(i, j)) / static_cast<double>(n));
      }
    }
    EXPECT_LT(worst, 1e-12) << n;
    std::mt19937_64 gen(n + 1);
    std::normal_distribution<double> normal;
    std::vector<double> x_true(n), r(n, 0.0);
    for (double& v : x_true) v = normal(gen);
    for (std::size_t i = 0; i < n; ++i) {
      // The right side is built from the full matrix M, not from the factor.
      for (std::size_t j = 0; j < n; ++j) r[i] += *m.at(i, j) * x_true[j];
    }
    const Result<std::vector<double>> x = cholesky_solve(l, r);
    ASSERT_TRUE(x.has_value());
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR((*x)[j], x_true[j], 1e-10) << n << " x" << j;
  }
}

TEST(Cholesky, TheFactorIsBitIdenticalFor1_2And7Threads) {
  // Three full tiles plus a ragged 5-wide one.
  const DenseMatrix m = random_spd(3 * kCholeskyTile + 5, 11);
  std::optional<std::vector<double>> reference;
  for (const std::size_t threads : {1u, 2u, 7u}) {
    const auto scope = fq::testing::exactly_threads(threads);
    DenseMatrix l = *DenseMatrix::zeros(m.rows(), m.cols(), "test", "test overflow");
    ASSERT_TRUE(l.assign(m));
    ASSERT_TRUE(*cholesky_factor(l));
    // All stored values are compared, upper triangle included, not only the factor.
    const std::vector<double> values(l.values().begin(), l.values().end());
    if (!reference) reference = values;
    EXPECT_EQ(values, *reference) << threads << " threads";
  }
}

TEST(DenseMatrix, GuardsItsShapeAndCoordinates) {
  const Result<DenseMatrix> huge =
      DenseMatrix::zeros(std::numeric_limits<std::size_t>::max() / 2, 3, "huge", "huge shape overflow");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().render(), CoreError::internal("huge shape overflow").render());

  DenseMatrix m = *DenseMatrix::zeros(2, 3, "m", "m overflow");
  EXPECT_EQ(m.at(2, 0).error().message(), "matrix coordinate out of range");
  EXPECT_EQ(m.set(0, 3, 1.0).error().message(), "matrix coordinate out of range");
  EXPECT_EQ(m.add(5, 5, 1.0).error().message(), "matrix coordinate out of range");
  ASSERT_TRUE(m.set(1, 2, 4.0));
  ASSERT_TRUE(m.add(1, 2, 0.5));
  EXPECT_EQ(*m.at(1, 2), 4.5);
  // Row-major storage puts (1, 2) of a 2×3 matrix at index 1 * 3 + 2 = 5.
  EXPECT_EQ(m.values()[5], 4.5) << "row-major";
  DenseMatrix other = *DenseMatrix::zeros(3, 2, "o", "o overflow");
  // A 3×2 target cannot take a 2×3 source, even though both hold 6 values.
  EXPECT_FALSE(other.assign(m).has_value()) << "shapes differ";
}

}  // namespace
}  // namespace fq::engine
