/*
 * Stores a row-major array of doubles either densely, one value per cell, or sparsely, as
 * index/value pairs sorted by flat index with zeros left out. The shape checks reject zero or
 * over-u32 extents and cell counts that overflow. Allocation failures come back as errors instead
 * of exceptions. flat_index gives the index that value_at_flat and set_flat share, so at, set and
 * add differ only in the range checks around them.
 */
#include "core/explain/tensor.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/format.h"

namespace fq::explain {

namespace {

// __builtin_mul_overflow stores the wrapped product in out and returns true on overflow, so
// callers must stop on true.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

std::vector<std::uint64_t> widen(std::span<const std::uint32_t> extents) {
  return std::vector<std::uint64_t>(extents.begin(), extents.end());
}

}  // namespace

Result<CheckedShape> checked_shape(std::span<const std::uint64_t> extents) {
  CheckedShape out;
  out.shape.reserve(extents.size());
  // Every extent is checked before any multiplying, so a zero extent is reported as such instead
  // of producing a cell count of 0.
  for (std::size_t p = 0; p < extents.size(); ++p) {
    const std::uint64_t e = extents[p];
    if (e == 0) return fail(CoreError::invalid_input(fmt::cat("tensor axis ", p, " has zero extent")));
    if (e > std::numeric_limits<std::uint32_t>::max())
      return fail(CoreError::invalid_input(fmt::cat("tensor axis ", p, " extent ", e, " exceeds u32")));
    out.shape.push_back(static_cast<std::uint32_t>(e));
  }
  for (std::uint64_t e : extents)
    if (mul_overflows(out.cells, e, out.cells)) return fail(CoreError::internal("tensor shape overflows usize"));
  return out;
}

// Unlike checked_shape, this allows a zero extent, which gives 0; no extents give 1.
Result<std::uint64_t> product_u64(std::span<const std::uint64_t> extents) {
  std::uint64_t cells = 1;
  for (std::uint64_t e : extents)
    if (mul_overflows(cells, e, cells)) return fail(CoreError::internal("merged tensor cell count overflowed u64"));
  return cells;
}

std::optional<std::uint64_t> flat_index(std::span<const std::uint32_t> shape, std::span<const std::uint32_t> coord) {
  if (coord.size() != shape.size()) return std::nullopt;
  std::uint64_t index = 0;
  for (std::size_t p = 0; p < shape.size(); ++p) {
    if (coord[p] >= shape[p]) return std::nullopt;
    // This is row-major order in Horner form: shape [3, 4] with coord [2, 1] gives 0 * 3 + 2 = 2,
    // then 2 * 4 + 1 = 9.
    if (mul_overflows(index, shape[p], index) || __builtin_add_overflow(index, coord[p], &index)) return std::nullopt;
  }
  return index;
}

Result<Tensor> Tensor::try_zeros(std::span<const std::uint64_t> extents) {
  FQ_ASSIGN_OR_RETURN(CheckedShape checked, checked_shape(extents));
  // The byte count is checked before allocating, so a count that size_t cannot address is reported
  // instead of being passed to vector.
  if (checked.cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return fail(CoreError::internal("tensor allocation failed"));
  try {
    Dense dense{std::vector<double>(static_cast<std::size_t>(checked.cells), 0.0)};
    return Tensor(std::move(checked.shape), std::move(dense));
  } catch (const std::bad_alloc&) {
    return fail(CoreError::internal("tensor allocation failed"));
  } catch (const std::length_error&) {
    return fail(CoreError::internal("tensor allocation failed"));
  }
}

Result<Tensor> Tensor::try_sparse_zeros(std::span<const std::uint64_t> extents) {
  FQ_ASSIGN_OR_RETURN(CheckedShape checked, checked_shape(extents));
  return Tensor(std::move(checked.shape), Sparse{});
}

Result<Tensor> Tensor::try_zeros(std::span<const std::uint32_t> extents) {
  const auto wide = widen(extents);
  return try_zeros(std::span<const std::uint64_t>(wide));
}

Result<Tensor> Tensor::try_sparse_zeros(std::span<const std::uint32_t> extents) {
  const auto wide = widen(extents);
  return try_sparse_zeros(std::span<const std::uint64_t>(wide));
}

double Tensor::value_at_flat(std::uint64_t index) const {
  // A dense index past the buffer reads as 0, the same as an unstored sparse cell.
  if (const Dense* d = std::get_if<Dense>(&data_)) return index < d->values.size() ? d->values[index] : 0.0;
  const auto& pairs = std::get<Sparse>(data_).pairs;
  // The binary search needs the pairs sorted by index, and set_flat keeps them sorted.
  auto it = std::lower_bound(pairs.begin(), pairs.end(), index,
                             [](const std::pair<std::uint64_t, double>& p, std::uint64_t i) { return p.first < i; });
  return (it != pairs.end() && it->first == index) ? it->second : 0.0;
}

std::optional<double> Tensor::at(std::span<const std::uint32_t> coord) const {
  const auto index = flat_index(shape_, coord);
  if (!index) return std::nullopt;
  if (const Dense* d = std::get_if<Dense>(&data_)) {
    if (*index >= d->values.size()) return std::nullopt;
    return d->values[*index];
  }
  return value_at_flat(*index);
}

Status Tensor::set_flat(std::uint64_t index, double value) {
  if (Dense* d = std::get_if<Dense>(&data_)) {
    if (index >= d->values.size()) return fail(CoreError::internal("tensor offset escaped buffer"));
    d->values[index] = value;
    return {};
  }
  auto& pairs = std::get<Sparse>(data_).pairs;
  auto it = std::lower_bound(pairs.begin(), pairs.end(), index,
                             [](const std::pair<std::uint64_t, double>& p, std::uint64_t i) { return p.first < i; });
  if (it != pairs.end() && it->first == index) {
    // Writing 0 removes the pair, so no stored pair holds 0. NaN is stored, because NaN compares
    // unequal to 0.
    if (value == 0.0) {
      pairs.erase(it);
    } else {
      it->second = value;
    }
    return {};
  }
  if (value == 0.0) return {};
  try {
    // Inserting at the lower_bound position keeps the pairs sorted and unique, and each insert
    // shifts the later pairs.
    pairs.insert(it, {index, value});
  } catch (const std::bad_alloc&) {
    return fail(CoreError::internal("sparse tensor allocation failed"));
  } catch (const std::length_error&) {
    return fail(CoreError::internal("sparse tensor allocation failed"));
  }
  return {};
}

Status Tensor::set(std::span<const std::uint32_t> coord, double value) {
  const auto index = flat_index(shape_, coord);
  if (!index) return fail(CoreError::shape_mismatch("tensor set coord out of range"));
  return set_flat(*index, value);
}

Status Tensor::add(std::span<const std::uint32_t> coord, double value) {
  const auto index = flat_index(shape_, coord);
  if (!index) return fail(CoreError::shape_mismatch("tensor add coord out of range"));
  // The value is read and then written at the same index, so a sum of exactly 0 drops a sparse
  // pair.
  return set_flat(*index, value_at_flat(*index) + value);
}

Status Tensor::add_scalar(double value) {
  // A constant changes every cell, unstored ones included, so a sparse tensor is made dense first.
  if (is_sparse()) {
    FQ_ASSIGN_OR_RETURN(std::vector<double> values, dense_values());
    data_ = Dense{std::move(values)};
  }
  for (double& v : std::get<Dense>(data_).values) v = v + value;
  return {};
}

Result<std::vector<double>> Tensor::dense_values() const {
  // The cell count is recomputed from the shape and checked against the storage, so storage that
  // does not fit the shape is an error rather than a mis-sized copy.
  std::uint64_t cells = 1;
  for (std::uint32_t e : shape_) {
    if (e == 0) return fail(CoreError::invalid_input("tensor has a zero extent"));
    if (mul_overflows(cells, e, cells)) return fail(CoreError::internal("tensor shape overflows u64"));
  }
  if (const Dense* d = std::get_if<Dense>(&data_)) {
    if (d->values.size() != cells)
      return fail(CoreError::shape_mismatch("tensor dense backing length does not match shape"));
    try {
      return d->values;
    } catch (const std::bad_alloc&) {
      return fail(CoreError::internal("tensor allocation failed"));
    }
  }
  const auto& pairs = std::get<Sparse>(data_).pairs;
  // Every sparse index is checked before allocating, so the writes below stay inside the buffer.
  for (const auto& [index, value] : pairs)
    if (index >= cells) return fail(CoreError::shape_mismatch("sparse tensor index outside shape"));
  if (cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return fail(CoreError::internal("tensor allocation failed"));
  try {
    std::vector<double> out(static_cast<std::size_t>(cells), 0.0);
    for (const auto& [index, value] : pairs) out[index] = value;
    return out;
  } catch (const std::bad_alloc&) {
    return fail(CoreError::internal("tensor allocation failed"));
  } catch (const std::length_error&) {
    return fail(CoreError::internal("tensor allocation failed"));
  }
}

bool Tensor::operator==(const Tensor& o) const {
  // Dense and sparse tensors with equal values compare unequal, and any NaN cell makes two tensors
  // unequal.
  if (shape_ != o.shape_ || data_.index() != o.data_.index()) return false;
  if (const Dense* d = std::get_if<Dense>(&data_)) return d->values == std::get<Dense>(o.data_).values;
  return std::get<Sparse>(data_).pairs == std::get<Sparse>(o.data_).pairs;
}

}  // namespace fq::explain
