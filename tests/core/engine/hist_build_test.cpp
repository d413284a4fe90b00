// The fast level-histogram kernel against the plain per-axis kernels and a
// few lines of row-by-row summation, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <tuple>

#include "core/engine/hist.h"
#include "core/parallel.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/isa_sweep.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using testing::random_matrix;

enum class RowList {
  kAll,        // 0..n-1
  kOffset,     // a contiguous run that starts past row 0
  kStride3,    // every third row
  kRandom,     // each row with probability 1/2, ascending
  kShuffled,   // a random subset in random order, one row listed twice
};

struct KernelCase {
  std::size_t n_rows;
  RowList list;
  std::size_t n_leaves;
  std::vector<std::uint8_t> nodes;  // the nodes rows are drawn from
  bool unit_weights;
  std::size_t n_axes;
};

std::string describe(const KernelCase& kc) {
  return "rows " + std::to_string(kc.n_rows) + " list " + std::to_string(static_cast<int>(kc.list)) + " leaves " +
         std::to_string(kc.n_leaves) + " unit " + std::to_string(kc.unit_weights) + " axes " +
         std::to_string(kc.n_axes);
}

void PrintTo(const KernelCase& kc, std::ostream* os) { *os << describe(kc); }

std::vector<std::uint32_t> make_rows(const KernelCase& kc, std::size_t n_matrix, std::mt19937_64& gen) {
  std::vector<std::uint32_t> rows;
  switch (kc.list) {
    case RowList::kAll:
      for (std::uint32_t r = 0; r < kc.n_rows; ++r) rows.push_back(r);
      break;
    case RowList::kOffset:
      for (std::uint32_t r = 0; r < kc.n_rows; ++r) rows.push_back(r + 7);
      break;
    case RowList::kStride3:
      for (std::uint32_t r = 0; r < n_matrix && rows.size() < kc.n_rows; r += 3) rows.push_back(r);
      break;
    case RowList::kRandom:
      for (std::uint32_t r = 0; r < n_matrix && rows.size() < kc.n_rows; ++r) {
        if (gen() & 1) rows.push_back(r);
      }
      break;
    case RowList::kShuffled:
      for (std::uint32_t r = 0; r < n_matrix && rows.size() < kc.n_rows; ++r) {
        if (gen() & 1) rows.push_back(r);
      }
      std::shuffle(rows.begin(), rows.end(), gen);
      if (rows.size() > 10) rows[rows.size() / 2] = rows[3];
      break;
  }
  return rows;
}

// Bit patterns, so that -0 differs from +0 and a NaN equals itself.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

void expect_same_bits(const Hist& got, const Hist& want, const std::string& what) {
  ASSERT_EQ(got.n_leaves, want.n_leaves) << what;
  ASSERT_EQ(got.n_axes, want.n_axes) << what;
  ASSERT_EQ(got.n_bins, want.n_bins) << what;
  EXPECT_TRUE(same_bits(got.g, want.g)) << what;
  EXPECT_TRUE(same_bits(got.h, want.h)) << what;
  EXPECT_TRUE(same_bits(got.wsum, want.wsum)) << what;
  EXPECT_TRUE(got.count == want.count) << what;
}

// Row-by-row sums of one (node, axis, bin) cell under the chunking rule,
// written out directly: <= 32767 rows in one pass, else 8192-row pieces each
// summed from zero and added in order.
struct CellSums {
  double g = 0.0, h = 0.0, w = 0.0;
  std::uint32_t c = 0;
};

CellSums naive_cell(const HistInput& in, std::uint32_t axis, std::size_t leaf, std::size_t bin) {
  const std::size_t piece = in.rows.size() > 32767 ? 8192 : in.rows.size();
  CellSums total;
  for (std::size_t begin = 0; begin < in.rows.size(); begin += piece) {
    CellSums part;
    for (std::size_t i = begin; i < std::min(begin + piece, in.rows.size()); ++i) {
      const std::uint32_t r = in.rows[i];
      if (in.leaf_map[r] != leaf || in.matrix.data[axis][r] != bin) continue;
      part.g += in.gh.g[r];
      part.h += in.gh.h[r];
      part.w += in.unit_weights ? 1.0 : in.weights[r];
      ++part.c;
    }
    total.g += part.g;
    total.h += part.h;
    total.w += part.w;
    total.c += part.c;
  }
  return total;
}

// Every case at every instruction-set level.
class FastKernel : public ::testing::TestWithParam<std::tuple<KernelCase, Isa>> {
 protected:
  void SetUp() override { ::fq::testing::skip_unless_supported(std::get<1>(GetParam())); }
};

TEST_P(FastKernel, EqualsTheReferenceKernelBitForBit) {
  const auto& [kc, isa] = GetParam();
  const std::size_t n_matrix = 3 * kc.n_rows + 16;
  // Bin counts from 2 to 255 across the axes.
  std::vector<std::uint16_t> bins;
  for (std::size_t j = 0; j < kc.n_axes; ++j) bins.push_back(static_cast<std::uint16_t>(2 + (j * 97) % 254));
  bins[0] = 255;
  if (bins.size() > 1) bins[1] = 2;
  const data::BinnedMatrix m = random_matrix(n_matrix, bins, 21 + kc.n_rows);
  std::mt19937_64 gen(kc.n_rows * 31 + kc.n_leaves);
  // Magnitudes from 2^-20 to 2^20, so that any change in the order of the
  // additions of a cell shows in its last bits.
  loss::GradHess gh;
  gh.resize(n_matrix);
  std::normal_distribution<float> normal;
  for (std::size_t r = 0; r < n_matrix; ++r) {
    gh.g[r] = std::ldexp(normal(gen), static_cast<int>(gen() % 41) - 20);
    gh.h[r] = std::ldexp(1.0f + static_cast<float>(gen() % 1000) / 7.0f, static_cast<int>(gen() % 21) - 10);
  }
  std::vector<float> weights(n_matrix);
  for (auto& w : weights) w = static_cast<float>(gen() % 1000) / 3.0f;
  std::vector<std::uint8_t> leaf_map(n_matrix);
  for (auto& l : leaf_map) l = kc.nodes[gen() % kc.nodes.size()];
  const std::vector<std::uint32_t> rows = make_rows(kc, n_matrix, gen);
  std::vector<std::uint32_t> axes(kc.n_axes);
  // A permutation (no case has a multiple of 7 axes): positions, not axis
  // ids, index the histogram.
  for (std::size_t j = 0; j < kc.n_axes; ++j) axes[j] = static_cast<std::uint32_t>((j * 7 + 3) % kc.n_axes);

  const HistInput in{m, gh, rows, leaf_map, kc.n_leaves, weights, kc.unit_weights};
  std::vector<AxisHist> per_axis;
  for (const std::uint32_t a : axes) per_axis.push_back(*accumulate_axis(in, a));
  const Hist reference = *assemble_histogram(per_axis, kc.n_leaves);

  // The reference itself against direct sums, on a sample of cells.
  for (std::size_t probe = 0; probe < 40; ++probe) {
    const std::size_t pos = gen() % axes.size();
    const std::size_t leaf = kc.nodes[gen() % kc.nodes.size()];
    const std::size_t bin = gen() % bins[axes[pos]];
    const CellSums want = naive_cell(in, axes[pos], leaf, bin);
    const std::size_t k = reference.cell(leaf, pos, bin);
    ASSERT_EQ(reference.count[k], want.c);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(reference.g[k]), std::bit_cast<std::uint64_t>(want.g));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(reference.h[k]), std::bit_cast<std::uint64_t>(want.h));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(reference.wsum[k]), std::bit_cast<std::uint64_t>(want.w));
  }

  for (int threads : {1, 2, 7}) {
    const auto guard = fq::testing::exactly_threads(threads);
    auto hist = build_histogram(in, axes, isa);
    ASSERT_TRUE(hist.has_value()) << hist.error().render();
    expect_same_bits(*hist, reference, describe(kc) + " threads " + std::to_string(threads));
  }
}

// Row counts below, at and above 32767 and at 8192-multiples; every row-list
// shape; one to four nodes, and node subsets as sibling subtraction leaves
// them (one child of each parent).
INSTANTIATE_TEST_SUITE_P(
    Shapes, FastKernel,
    ::testing::Combine(::testing::Values(KernelCase{1, RowList::kAll, 1, {0}, true, 3}, KernelCase{700, RowList::kOffset, 2, {0, 1}, false, 5},
                      KernelCase{8192, RowList::kAll, 4, {0, 1, 2, 3}, true, 9},
                      KernelCase{32767, RowList::kAll, 1, {0}, true, 9},
                      KernelCase{32767, RowList::kRandom, 4, {1, 2}, false, 4},
                      KernelCase{32768, RowList::kAll, 1, {0}, false, 17},
                      KernelCase{32768, RowList::kStride3, 2, {1}, true, 2},
                      KernelCase{40960, RowList::kOffset, 1, {0}, true, 1},
                      KernelCase{40960, RowList::kRandom, 4, {0, 3}, true, 8},
                      KernelCase{49152, RowList::kAll, 4, {0, 1, 2, 3}, false, 3},
                      KernelCase{50001, RowList::kShuffled, 2, {0, 1}, true, 5},
                      KernelCase{65537, RowList::kStride3, 4, {2}, false, 6},
                      KernelCase{70000, RowList::kRandom, 8, {0, 5, 6, 7}, true, 1},
                      KernelCase{100000, RowList::kAll, 2, {0, 1}, true, 33}),
                       ::testing::ValuesIn(kIsaLevels)));

struct BadCode {
  RowList list;
  std::size_t n_leaves;
  std::size_t bad_row;  // gets code n_bins, one past the grid
};

// An out-of-range code in any chunk is reported, whichever path reads it.
TEST(FastKernel, CodesOutsideTheGridAreInternalErrors) {
  constexpr BadCode cases[] = {
      {RowList::kAll, 1, 0}, {RowList::kAll, 1, 39999}, {RowList::kAll, 2, 20000},
      {RowList::kStride3, 1, 30000}, {RowList::kRandom, 4, 1234},
  };
  for (const BadCode& bc : cases) {
    data::BinnedMatrix m = random_matrix(120000, {7, 255}, 9);
    const loss::GradHess gh = testing::random_grad_hess(120000, 10);
    std::vector<std::uint8_t> leaf_map(120000);
    for (std::size_t r = 0; r < leaf_map.size(); ++r) leaf_map[r] = static_cast<std::uint8_t>(r % bc.n_leaves);
    std::mt19937_64 gen(3);
    const std::vector<std::uint32_t> rows = make_rows({40000, bc.list, bc.n_leaves, {0}, true, 2}, 120000, gen);
    m.data[0][rows[std::min(bc.bad_row, rows.size() - 1)]] = 7;
    const HistInput in{m, gh, rows, leaf_map, bc.n_leaves, {}, true};
    for (const Isa isa : supported_isas()) {
      for (int threads : {1, 2, 7}) {
        const auto guard = fq::testing::exactly_threads(threads);
        for (const std::vector<std::uint32_t>& axes : {std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{1, 0}}) {
          auto hist = build_histogram(in, axes, isa);
          ASSERT_FALSE(hist.has_value()) << bc.bad_row << " threads " << threads;
          EXPECT_EQ(hist.error().message(), "leaf or bin id out of histogram range");
        }
      }
    }
  }
}

enum class Fault { kRowPastLeafMap, kRowPastGradients, kRowPastWeights, kNodeTooHigh, kRowPastColumn };

struct BadRow {
  RowList list;
  Fault fault;
  const char* message;
};

// Rows and nodes are validated before any kernel reads them, on the
// contiguous path and on the gathered one, in the last chunk of the list.
TEST(FastKernel, BadRowsAndNodesAreInternalErrors) {
  constexpr BadRow cases[] = {
      {RowList::kAll, Fault::kNodeTooHigh, "leaf or bin id out of histogram range"},
      {RowList::kRandom, Fault::kNodeTooHigh, "leaf or bin id out of histogram range"},
      {RowList::kAll, Fault::kRowPastGradients, "row out of gradients"},
      {RowList::kShuffled, Fault::kRowPastGradients, "row out of gradients"},
      {RowList::kStride3, Fault::kRowPastLeafMap, "row out of leaf map"},
      {RowList::kOffset, Fault::kRowPastWeights, "row out of weights"},
      {RowList::kRandom, Fault::kRowPastWeights, "row out of weights"},
      {RowList::kOffset, Fault::kRowPastColumn, "row out of column"},
      {RowList::kStride3, Fault::kRowPastColumn, "row out of column"},
  };
  for (const BadRow& bc : cases) {
    const std::size_t n = 60000;
    data::BinnedMatrix m = random_matrix(n, {7, 30}, 9);
    loss::GradHess gh = testing::random_grad_hess(n, 10);
    std::vector<std::uint8_t> leaf_map(n, 1);
    std::vector<float> weights(n, 1.0f);
    std::mt19937_64 gen(4);
    const std::vector<std::uint32_t> rows = make_rows({20000, bc.list, 2, {0}, true, 2}, n, gen);
    const std::uint32_t last = *std::max_element(rows.begin(), rows.end());
    switch (bc.fault) {
      case Fault::kRowPastLeafMap:
        leaf_map.resize(last);
        break;
      case Fault::kRowPastGradients:
        gh.h.resize(last);
        break;
      case Fault::kRowPastWeights:
        weights.resize(last);
        break;
      case Fault::kNodeTooHigh:
        leaf_map[rows.back()] = 2;
        break;
      case Fault::kRowPastColumn:
        m.data[1].resize(last);
        break;
    }
    const HistInput in{m, gh, rows, leaf_map, 2, weights, bc.fault != Fault::kRowPastWeights};
    for (const Isa isa : supported_isas()) {
      for (int threads : {1, 2, 7}) {
        const auto guard = fq::testing::exactly_threads(threads);
        auto hist = build_histogram(in, std::vector<std::uint32_t>{0, 1}, isa);
        ASSERT_FALSE(hist.has_value()) << bc.message << " threads " << threads;
        EXPECT_EQ(hist.error().message(), bc.message) << static_cast<int>(bc.list);
      }
    }
  }
}

}  // namespace
}  // namespace fq::engine
