/*
 * Tests the Tensor store for effect tables and its shape helpers. checked_shape validates extents
 * and counts cells, and product_u64 multiplies with overflow detection. Tensor holds values either
 * densely in row-major order or sparsely as (flat index, value) pairs, sorted by index, that hold
 * only non-zero cells. The tests pin the exact errors for bad shapes and coordinates, the sparse
 * rules for zero and NaN, the switch from sparse to dense, the zero-rank scalar, and the row-major
 * order in which for_each_cell visits cells.
 */
#include "core/explain/tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace fq::explain {
namespace {

using Coord = std::vector<std::uint32_t>;
using Extents = std::vector<std::uint64_t>;

TEST(CheckedShape, RefusesZeroAndHugeExtentsAndOverflow) {
  struct Case {
    Extents extents;
    CoreError::Kind kind;
    const char* message;
  };
  // Each extent must lie in 1..2^32-1. Three maximal u32 extents each pass that check, but their
  // product overflows 64 bits, which is reported as internal rather than invalid input.
  const Case cases[] = {
      {{3, 0}, CoreError::Kind::InvalidInput, "tensor axis 1 has zero extent"},
      {{0}, CoreError::Kind::InvalidInput, "tensor axis 0 has zero extent"},
      {{2, 4294967296ull}, CoreError::Kind::InvalidInput, "tensor axis 1 extent 4294967296 exceeds u32"},
      {{4294967295ull, 4294967295ull, 4294967295ull}, CoreError::Kind::Internal, "tensor shape overflows usize"},
  };
  for (const Case& c : cases) {
    const auto r = checked_shape(c.extents);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(CheckedShape, EmptyIsOneCellAndProductsAreExact) {
  // No extents means a scalar: an empty shape with one cell.
  const auto empty = checked_shape(Extents{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->shape.empty());
  EXPECT_EQ(empty->cells, 1u);
  const auto s = checked_shape(Extents{3, 4, 5});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->shape, (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(s->cells, 60u);
  // 2^32 * 2^32 = 2^64, which is one past the largest u64.
  const auto over = product_u64(Extents{1ull << 32, 1ull << 32});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "merged tensor cell count overflowed u64");
  // 150^3 = 3375000, which is still exact.
  EXPECT_EQ(product_u64(Extents{150, 150, 150}).value(), 3375000u);
}

TEST(Tensor, DenseAtAndSetAreRowMajor) {
  auto t = Tensor::try_zeros(Extents{2, 3}).value();
  // In shape {2,3}, (1,2) is flat 1*3+2 = 5 and (0,1) is flat 1.
  ASSERT_TRUE(t.set(Coord{1, 2}, 7.5).has_value());
  ASSERT_TRUE(t.set(Coord{0, 1}, -1.0).has_value());
  EXPECT_EQ(t.dense_values().value(), (std::vector<double>{0, -1, 0, 0, 0, 7.5}));
  EXPECT_EQ(t.at(Coord{1, 2}), 7.5);
}

TEST(Tensor, InvalidCoordinatesGiveNothingOrShapeMismatch) {
  for (bool sparse : {false, true}) {
    auto t = (sparse ? Tensor::try_sparse_zeros(Extents{2, 3}) : Tensor::try_zeros(Extents{2, 3})).value();
    // The bad coordinates have the wrong rank (3 or 1) or are one past either extent. In both
    // layouts, at yields no value while set and add return errors.
    for (const Coord& bad : {Coord{0, 0, 0}, Coord{0}, Coord{2, 0}, Coord{0, 3}}) {
      EXPECT_FALSE(t.at(bad).has_value());
      const auto s = t.set(bad, 1.0);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().render(), "shape mismatch: tensor set coord out of range");
      const auto a = t.add(bad, 1.0);
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().message(), "tensor add coord out of range");
    }
  }
}

TEST(Tensor, SparseStoresOnlyNonZeroAndKeepsNaN) {
  auto t = Tensor::try_sparse_zeros(Extents{4, 5}).value();
  ASSERT_TRUE(t.set(Coord{3, 4}, 2.0).has_value());
  ASSERT_TRUE(t.set(Coord{0, 1}, 1.0).has_value());
  ASSERT_TRUE(t.set(Coord{2, 2}, 0.0).has_value());  // missing cell set to 0: nothing stored
  EXPECT_EQ(t.stored(), 2u);
  ASSERT_TRUE(t.set(Coord{3, 4}, 0.0).has_value());  // stored cell set to 0: removed
  EXPECT_EQ(t.stored(), 1u);
  EXPECT_EQ(t.at(Coord{3, 4}), 0.0);
  // NaN does not compare equal to zero, so it is stored.
  ASSERT_TRUE(t.set(Coord{1, 0}, std::numeric_limits<double>::quiet_NaN()).has_value());
  EXPECT_EQ(t.stored(), 2u);
  EXPECT_TRUE(std::isnan(*t.at(Coord{1, 0})));
  // Pairs stay sorted by flat index: (0,1) -> 1 and (1,0) -> 5.
  const auto& pairs = std::get<Sparse>(t.data()).pairs;
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, 1u);
  EXPECT_EQ(pairs[1].first, 5u);
  // Adding back to exactly zero drops the pair.
  ASSERT_TRUE(t.add(Coord{0, 1}, 2.0).has_value());
  EXPECT_EQ(t.at(Coord{0, 1}), 3.0);
  // 1 + 2 - 3 is exactly 0.0, so that pair is dropped and only the NaN remains.
  ASSERT_TRUE(t.add(Coord{0, 1}, -3.0).has_value());
  EXPECT_EQ(t.stored(), 1u);
}

TEST(Tensor, AddScalarMakesSparseDense) {
  auto t = Tensor::try_sparse_zeros(Extents{3}).value();
  ASSERT_TRUE(t.set(Coord{1}, 4.0).has_value());
  // A non-zero shift reaches every cell, and the tensor ends up dense.
  ASSERT_TRUE(t.add_scalar(0.5).has_value());
  EXPECT_FALSE(t.is_sparse());
  EXPECT_EQ(t.dense_values().value(), (std::vector<double>{0.5, 4.5, 0.5}));
}

TEST(Tensor, DenseValuesRefusesPairsOutsideTheShape) {
  auto t = Tensor::try_sparse_zeros(Extents{2, 3}).value();
  // assign_sparse takes the pairs as given. dense_values checks them against the 6 cells, and
  // index 6 is one past the end.
  t.assign_sparse({{1, 2.0}, {5, 3.0}});
  EXPECT_EQ(t.dense_values().value(), (std::vector<double>{0, 2, 0, 0, 0, 3}));
  t.assign_sparse({{1, 2.0}, {6, 3.0}});
  const auto r = t.dense_values();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "shape mismatch: sparse tensor index outside shape");
}

TEST(Tensor, ScalarHasOneCell) {
  auto t = Tensor::try_zeros(Extents{}).value();
  // The empty coordinate addresses the scalar's only cell.
  ASSERT_TRUE(t.add(Coord{}, 2.5).has_value());
  EXPECT_EQ(t.at(Coord{}), 2.5);
  EXPECT_EQ(t.dense_values().value(), std::vector<double>{2.5});
}

TEST(Odometer, VisitsRowMajorWithFlatIndex) {
  // The middle extent of 1 keeps its coordinate at 0, while the last axis runs fastest.
  std::vector<std::uint32_t> shape{2, 1, 3};
  std::vector<Coord> seen;
  std::vector<std::uint64_t> flats;
  ASSERT_TRUE(for_each_cell(shape, [&](std::span<const std::uint32_t> c, std::uint64_t f) -> Status {
                seen.emplace_back(c.begin(), c.end());
                flats.push_back(f);
                return {};
              }).has_value());
  const std::vector<Coord> want{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 0}, {1, 0, 1}, {1, 0, 2}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(flats, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  int scalar_visits = 0;
  // A zero-rank shape is visited once, with an empty coordinate and flat index 0.
  ASSERT_TRUE(for_each_cell(std::vector<std::uint32_t>{}, [&](std::span<const std::uint32_t> c, std::uint64_t) -> Status {
                EXPECT_TRUE(c.empty());
                ++scalar_visits;
                return {};
              }).has_value());
  EXPECT_EQ(scalar_visits, 1);
}

}  // namespace
}  // namespace fq::explain
