#include "core/engine/cholesky.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "core/parallel.h"

namespace fq::engine {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();

// Two doubles per lane group; each lane is its own IEEE chain, so the vector
// form of an update gives the bits of the scalar form.
using V2 = double __attribute__((vector_size(16)));

V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }

// The lower factor's view of a p x p row-major array.
struct Square {
  double* a;
  std::size_t p;
  double* row(std::size_t i) const { return a + i * p; }
};

// l_ij for row i and the columns j of block [k0, k1) up to `j_end`, from a
// row whose earlier blocks are already subtracted; l_jj must be in place.
void solve_block_row(const Square& m, std::size_t i, std::size_t k0, std::size_t j_end) {
  double* ai = m.row(i);
  for (std::size_t j = k0; j < j_end; ++j) {
    const double* aj = m.row(j);
    double s = ai[j];
    for (std::size_t k = k0; k < j; ++k) s -= ai[k] * aj[k];
    ai[j] = s / aj[j];
  }
}

// The diagonal block [k0, k1), column by column.
bool factor_diagonal_block(const Square& m, std::size_t k0, std::size_t k1) {
  for (std::size_t j = k0; j < k1; ++j) {
    double* aj = m.row(j);
    double d = aj[j];
    for (std::size_t k = k0; k < j; ++k) d -= aj[k] * aj[k];
    if (!(d > 0.0 && d <= kMax)) return false;
    aj[j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < k1; ++i) {
      double* ai = m.row(i);
      double s = ai[j];
      for (std::size_t k = k0; k < j; ++k) s -= ai[k] * aj[k];
      ai[j] = s / aj[j];
    }
  }
  return true;
}

// The panel, transposed: pt[(k - k0) * p + i] = l_ik for the rows below the
// block. The trailing update then reads l_jk for consecutive j.
struct Panel {
  const double* pt;
  std::size_t stride;
  std::size_t kn;  // columns of the block
};

// a_ij -= Σ_k l_ik l_jk (from 0, increasing k) for one row and one column.
void update_one(const Square& m, const Panel& pan, std::size_t k0, std::size_t i, std::size_t j) {
  const double* li = m.row(i) + k0;
  double acc = 0.0;
  for (std::size_t k = 0; k < pan.kn; ++k) acc += li[k] * pan.pt[k * pan.stride + j];
  m.row(i)[j] -= acc;
}

// The same for rows i, i + 1 and columns j .. j + 7 at once.
void update_2x8(const Square& m, const Panel& pan, std::size_t k0, std::size_t i, std::size_t j) {
  const double* l0 = m.row(i) + k0;
  const double* l1 = m.row(i + 1) + k0;
  V2 c00{}, c01{}, c02{}, c03{}, c10{}, c11{}, c12{}, c13{};
  for (std::size_t k = 0; k < pan.kn; ++k) {
    const double* q = pan.pt + k * pan.stride + j;
    const V2 p0 = load2(q), p1 = load2(q + 2), p2 = load2(q + 4), p3 = load2(q + 6);
    const V2 b0 = {l0[k], l0[k]};
    const V2 b1 = {l1[k], l1[k]};
    c00 += b0 * p0;
    c01 += b0 * p1;
    c02 += b0 * p2;
    c03 += b0 * p3;
    c10 += b1 * p0;
    c11 += b1 * p1;
    c12 += b1 * p2;
    c13 += b1 * p3;
  }
  double* a0 = m.row(i) + j;
  double* a1 = m.row(i + 1) + j;
  store2(a0, load2(a0) - c00);
  store2(a0 + 2, load2(a0 + 2) - c01);
  store2(a0 + 4, load2(a0 + 4) - c02);
  store2(a0 + 6, load2(a0 + 6) - c03);
  store2(a1, load2(a1) - c10);
  store2(a1 + 2, load2(a1 + 2) - c11);
  store2(a1 + 4, load2(a1 + 4) - c12);
  store2(a1 + 6, load2(a1 + 6) - c13);
}

// Subtracts the block's contribution from the trailing tile of rows
// [i0, i1) and columns [j0, j1). A tile on the diagonal stops at column
// i + 1 for the row pair (i, i + 1); the entry (i, i + 1) it also computes
// lies in the upper triangle, which nothing reads.
void update_tile(const Square& m, const Panel& pan, std::size_t k0, std::size_t i0, std::size_t i1, std::size_t j0,
                 std::size_t j1, bool diagonal) {
  std::size_t i = i0;
  for (; i + 2 <= i1; i += 2) {
    const std::size_t j_end = diagonal ? std::min(j1, i + 2) : j1;
    std::size_t j = j0;
    for (; j + 8 <= j_end; j += 8) update_2x8(m, pan, k0, i, j);
    for (; j < j_end; ++j) {
      update_one(m, pan, k0, i, j);
      update_one(m, pan, k0, i + 1, j);
    }
  }
  if (i < i1) {
    const std::size_t j_end = diagonal ? std::min(j1, i + 1) : j1;
    for (std::size_t j = j0; j < j_end; ++j) update_one(m, pan, k0, i, j);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// DenseMatrix

Result<DenseMatrix> DenseMatrix::zeros(std::size_t rows, std::size_t cols, std::string_view label,
                                       std::string_view overflow) {
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols) {
    return fail(CoreError::internal(std::string(overflow)));
  }
  DenseMatrix m;
  m.rows_ = rows;
  m.cols_ = cols;
  FQ_TRY(guard_alloc(label, [&] { m.values_.assign(rows * cols, 0.0); }));
  return m;
}

Result<std::size_t> DenseMatrix::offset(std::size_t i, std::size_t j) const {
  if (i >= rows_ || j >= cols_) return fail(CoreError::internal("matrix coordinate out of range"));
  if (i > (std::numeric_limits<std::size_t>::max() - j) / cols_) {
    return fail(CoreError::internal("matrix offset overflow"));
  }
  return i * cols_ + j;
}

Result<double> DenseMatrix::at(std::size_t i, std::size_t j) const {
  FQ_ASSIGN_OR_RETURN(const std::size_t o, offset(i, j));
  if (o >= values_.size()) return fail(CoreError::internal("matrix lookup escaped"));
  return values_[o];
}

Status DenseMatrix::set(std::size_t i, std::size_t j, double v) {
  FQ_ASSIGN_OR_RETURN(const std::size_t o, offset(i, j));
  if (o >= values_.size()) return fail(CoreError::internal("matrix write escaped"));
  values_[o] = v;
  return {};
}

Status DenseMatrix::add(std::size_t i, std::size_t j, double v) {
  FQ_ASSIGN_OR_RETURN(const std::size_t o, offset(i, j));
  if (o >= values_.size()) return fail(CoreError::internal("matrix add escaped"));
  values_[o] += v;
  return {};
}

Result<std::span<double>> DenseMatrix::row(std::size_t i) {
  if (cols_ == 0) return std::span<double>{};
  FQ_ASSIGN_OR_RETURN(const std::size_t o, offset(i, 0));
  if (o + cols_ > values_.size()) return fail(CoreError::internal("matrix lookup escaped"));
  return std::span<double>(values_).subspan(o, cols_);
}

Result<std::span<const double>> DenseMatrix::row(std::size_t i) const {
  if (cols_ == 0) return std::span<const double>{};
  FQ_ASSIGN_OR_RETURN(const std::size_t o, offset(i, 0));
  if (o + cols_ > values_.size()) return fail(CoreError::internal("matrix lookup escaped"));
  return std::span<const double>(values_).subspan(o, cols_);
}

Status DenseMatrix::assign(const DenseMatrix& other) {
  if (other.rows_ != rows_ || other.cols_ != cols_ || other.values_.size() != values_.size()) {
    return fail(CoreError::internal("matrix write escaped"));
  }
  std::copy(other.values_.begin(), other.values_.end(), values_.begin());
  return {};
}

// ---------------------------------------------------------------------------
// Factor and solve

Result<bool> cholesky_factor(DenseMatrix& a) {
  const std::size_t p = a.rows();
  if (a.cols() != p || a.values().size() != p * p) {
    return fail(CoreError::internal("matrix coordinate out of range"));
  }
  if (p == 0) return true;
  const Square m{a.values().data(), p};
  std::vector<double> panel;
  FQ_TRY(guard_alloc("Cholesky factor", [&] { panel.resize(kCholeskyTile * p); }));
  std::vector<std::pair<std::size_t, std::size_t>> tiles;
  for (std::size_t k0 = 0; k0 < p; k0 += kCholeskyTile) {
    const std::size_t k1 = std::min(p, k0 + kCholeskyTile);
    if (!factor_diagonal_block(m, k0, k1)) return false;
    const std::size_t n_below = p - k1;
    if (n_below == 0) break;
    const std::size_t n_tiles = par::chunk_count(n_below, kCholeskyTile);
    const Panel pan{panel.data(), p, k1 - k0};
    FQ_TRY(par::for_each(n_tiles, [&](std::size_t tile) -> Status {
      const std::size_t i0 = k1 + tile * kCholeskyTile;
      const std::size_t i1 = std::min(p, i0 + kCholeskyTile);
      for (std::size_t i = i0; i < i1; ++i) {
        solve_block_row(m, i, k0, k1);
        const double* ai = m.row(i);
        for (std::size_t k = k0; k < k1; ++k) panel[(k - k0) * p + i] = ai[k];
      }
      return {};
    }));
    FQ_TRY(guard_alloc("Cholesky factor", [&] {
      tiles.clear();
      for (std::size_t ti = 0; ti < n_tiles; ++ti) {
        for (std::size_t tj = 0; tj <= ti; ++tj) tiles.emplace_back(ti, tj);
      }
    }));
    FQ_TRY(par::for_each(tiles.size(), [&](std::size_t t) -> Status {
      const auto [ti, tj] = tiles[t];
      const std::size_t i0 = k1 + ti * kCholeskyTile;
      const std::size_t j0 = k1 + tj * kCholeskyTile;
      update_tile(m, pan, k0, i0, std::min(p, i0 + kCholeskyTile), j0, std::min(p, j0 + kCholeskyTile), ti == tj);
      return {};
    }));
  }
  return true;
}

Result<std::vector<double>> cholesky_solve(const DenseMatrix& l, std::span<const double> r) {
  const std::size_t p = l.rows();
  if (l.cols() != p || l.values().size() != p * p) {
    return fail(CoreError::internal("matrix coordinate out of range"));
  }
  const std::span<const double> v = l.values();
  if (r.size() != p) return fail(CoreError::internal("Cholesky y lookup escaped"));
  // L y = r, row by row.
  std::vector<double> y;
  FQ_TRY(guard_alloc("Cholesky forward solve", [&] { y.resize(p); }));
  for (std::size_t j = 0; j < p; ++j) {
    const double* lj = v.data() + j * p;
    double s = r[j];
    for (std::size_t k = 0; k < j; ++k) s -= lj[k] * y[k];
    y[j] = s / lj[j];
  }
  // Lᵀ x = y, last unknown first: each solved x_j is taken out of the
  // unknowns before it along row j of L, which is contiguous.
  std::vector<double> x;
  FQ_TRY(guard_alloc("Cholesky back solve", [&] { x.assign(y.begin(), y.end()); }));
  for (std::size_t j = p; j-- > 0;) {
    const double* lj = v.data() + j * p;
    x[j] = x[j] / lj[j];
    const double xj = x[j];
    for (std::size_t k = 0; k < j; ++k) x[k] -= lj[k] * xj;
  }
  return x;
}

}  // namespace fq::engine
