// The n-way float64 array every explanation table is stored in.
//
// A tensor has 0 to 3 axes (a scalar has one cell) and is either dense (one
// contiguous zero-filled buffer) or sparse (pairs of flat index and value,
// strictly ascending by index, never holding an exact zero; NaN is kept).
// Cells are addressed row-major, the last axis fastest:
//
//   shape [2, 3], coordinates (1, 2) -> flat index 1 * 3 + 2 = 5
//
// Odometer enumeration visits the cells in exactly this flat order, so a walk
// over a tensor can carry the flat index as a plain counter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace fq::explain {

struct CheckedShape {
  std::vector<std::uint32_t> shape;
  std::uint64_t cells = 1;
};

// Refuses zero and over-u32 extents and an overflowing product.
Result<CheckedShape> checked_shape(std::span<const std::uint64_t> extents);
// The product of a table's extents.
Result<std::uint64_t> product_u64(std::span<const std::uint64_t> extents);

// Row-major flat index, or none when the coordinate count differs from the
// shape, a coordinate is not below its extent, or the index overflows.
std::optional<std::uint64_t> flat_index(std::span<const std::uint32_t> shape, std::span<const std::uint32_t> coord);

struct Dense {
  std::vector<double> values;
};
struct Sparse {
  std::vector<std::pair<std::uint64_t, double>> pairs;  // ascending by index, no exact zero
};
using TensorData = std::variant<Dense, Sparse>;

class Tensor {
 public:
  static Result<Tensor> try_zeros(std::span<const std::uint64_t> extents);
  static Result<Tensor> try_sparse_zeros(std::span<const std::uint64_t> extents);
  static Result<Tensor> try_zeros(std::span<const std::uint32_t> extents);
  static Result<Tensor> try_sparse_zeros(std::span<const std::uint32_t> extents);

  const std::vector<std::uint32_t>& shape() const { return shape_; }
  std::size_t n_axes() const { return shape_.size(); }
  const TensorData& data() const { return data_; }
  bool is_sparse() const { return std::holds_alternative<Sparse>(data_); }
  // The dense buffer, or null for a sparse tensor.
  std::vector<double>* dense() { return std::get_if<Dense>(&data_) ? &std::get<Dense>(data_).values : nullptr; }
  const std::vector<double>* dense() const {
    return std::get_if<Dense>(&data_) ? &std::get<Dense>(data_).values : nullptr;
  }
  // Stored pairs of a sparse tensor (0 for a dense one).
  std::size_t stored() const { return is_sparse() ? std::get<Sparse>(data_).pairs.size() : 0; }

  std::optional<double> at(std::span<const std::uint32_t> coord) const;
  Status set(std::span<const std::uint32_t> coord, double value);
  // Add-to-cell: the cell's value as `at` reads it plus `value`, stored by
  // `set` (a sparse sum that lands on exactly 0 drops its pair).
  Status add(std::span<const std::uint32_t> coord, double value);
  // Adds to every cell; a sparse tensor becomes dense.
  Status add_scalar(double value);
  Result<std::vector<double>> dense_values() const;

  // Flat-index forms of `at` and `set` for walks that carry the index.
  double value_at_flat(std::uint64_t index) const;
  Status set_flat(std::uint64_t index, double value);

  // Replaces a sparse tensor's pairs with `pairs`, which must be ascending
  // by index, inside the shape and free of exact zeros (a dense tensor is
  // turned sparse).
  void assign_sparse(std::vector<std::pair<std::uint64_t, double>> pairs) { data_ = Sparse{std::move(pairs)}; }

  bool operator==(const Tensor& o) const;

 private:
  Tensor(std::vector<std::uint32_t> shape, TensorData data) : shape_(std::move(shape)), data_(std::move(data)) {}
  std::vector<std::uint32_t> shape_;
  TensorData data_;
};

// Row-major walk over every coordinate tuple of `shape`: starts at all zeros,
// the last coordinate moves fastest; a scalar has one visit with no
// coordinates. `visit(coord, flat)` returns a Status; the first failure stops
// the walk.
template <class Visit>
Status for_each_cell(std::span<const std::uint32_t> shape, Visit&& visit) {
  for (std::uint32_t e : shape)
    if (e == 0) return {};
  std::vector<std::uint32_t> coord(shape.size(), 0);
  std::uint64_t flat = 0;
  while (true) {
    FQ_TRY(visit(std::span<const std::uint32_t>(coord), flat));
    ++flat;
    std::size_t k = coord.size();
    while (k > 0) {
      --k;
      if (++coord[k] < shape[k]) break;
      coord[k] = 0;
      if (k == 0) return {};
    }
    if (coord.empty()) return {};
  }
}

}  // namespace fq::explain
