/*
 * Tests gradient quantization and quantized histograms. quantize_grad_hess scales gradients and
 * hessians into int32 so the largest magnitude lands near 2^30, with exact halves rounded by a
 * hash of seed and round. build_quantized_histogram sums those integers per leaf, axis and bin and
 * converts them back with the scales. The tests compare its result with a naive row-by-row
 * reference, with the assembled per-axis kernels, with float histograms, and with the splits a
 * tree grows from full histograms.
 */
#include "core/engine/qhist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "core/engine/grow.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using testing::all_rows;
using testing::random_grad_hess;
using testing::random_matrix;

loss::GradHess grad_hess(std::vector<float> g, std::vector<float> h) {
  loss::GradHess gh;
  gh.g = std::move(g);
  gh.h = std::move(h);
  return gh;
}

// The largest magnitude maps to about 2^30: the float32 scale of 2^30 - 0.5
// rounds to 2^30, so 0.25 -> 2^28 and -1 -> -2^30 exactly; a hessian of 3
// gives the scale (2^30 - 0.5) / 3 rounded to float32, which may land up to
// a float32 rounding (2^6) above 2^30.
TEST(QuantizeGradHess, ScalesTheLargestMagnitudeToTwoToThe30) {
  // The last two arguments are the seed and round that key the rounding of exact halves.
  const auto q = quantize_grad_hess(grad_hess({0.25f, -1.0f, 0.0f}, {3.0f, 1.5f, 0.0f}), 1, 2);
  ASSERT_TRUE(q) << q.error().render();
  EXPECT_EQ(q->scale_g, 1073741824.0f);
  EXPECT_EQ(q->qg, (std::vector<std::int32_t>{268435456, -1073741824, 0}));
  const float scale_h = static_cast<float>(1073741823.5 / 3.0);
  EXPECT_EQ(q->scale_h, scale_h);
  const auto top = q->qh[0];
  // A slack of 65 covers the float32 rounding of the scale (up to 2^6) plus one unit of integer
  // rounding.
  EXPECT_LE(std::abs(top - 1073741824), 65) << top;
  EXPECT_NEAR(static_cast<double>(top) / static_cast<double>(scale_h), 3.0, 1e-8);
  EXPECT_NEAR(static_cast<double>(q->qh[1]) / static_cast<double>(scale_h), 1.5, 1e-8);
  EXPECT_EQ(q->qh[2], 0);
}

TEST(QuantizeGradHess, AllZeroGradientsKeepScaleOne) {
  // With every gradient zero there is no magnitude to scale by, so the scale stays 1 and -0.0
  // quantizes to 0.
  const auto q = quantize_grad_hess(grad_hess({0.0f, -0.0f}, {1.0f, 2.0f}), 0, 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->scale_g, 1.0f);
  EXPECT_EQ(q->qg, (std::vector<std::int32_t>{0, 0}));
}

// 3 * 2^-31 scales to exactly 1.5 next to a 1.0 that sets the scale to 2^30:
// the half falls to 1 or 2 by the seeded hash, the same way for the same
// seed and round, and both ways across seeds.
TEST(QuantizeGradHess, ExactHalvesFollowTheSeedAndRound) {
  // Scaled by 2^30 from the 1.0 row, 3*2^-31 becomes exactly 1.5, so only the seeded rounding
  // decides between 1 and 2.
  const float half_case = 3.0f * 0x1.0p-31f;
  const loss::GradHess gh = grad_hess({1.0f, half_case, half_case, half_case}, {1.0f, 1.0f, 1.0f, 1.0f});
  std::set<std::int32_t> seen;
  int ups = 0;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    const auto a = quantize_grad_hess(gh, seed, 5);
    const auto b = quantize_grad_hess(gh, seed, 5);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->qg, b->qg) << seed;
    for (std::size_t i = 1; i < 4; ++i) {
      ASSERT_TRUE(a->qg[i] == 1 || a->qg[i] == 2) << a->qg[i];
      seen.insert(a->qg[i]);
      ups += a->qg[i] == 2;
    }
  }
  EXPECT_EQ(seen, (std::set<std::int32_t>{1, 2}));
  // 64 seeds x 3 rows = 192 roundings, so ups must fall strictly between 48 and 144.
  EXPECT_GT(ups, 192 / 4);  // unbiased on average: far from all one way
  EXPECT_LT(ups, 3 * 192 / 4);
  // The round enters the key: some round changes some row's direction.
  const auto r5 = quantize_grad_hess(gh, 0, 5).value();
  bool differs = false;
  // Round 5 itself matches r5, so the loop needs some other round among 0..15 to differ.
  for (std::uint32_t round = 0; round < 16 && !differs; ++round) {
    differs = quantize_grad_hess(gh, 0, round).value().qg != r5.qg;
  }
  EXPECT_TRUE(differs);
}

TEST(QuantizeGradHess, RefusesBadInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    loss::GradHess gh;
    std::string message;
  } cases[] = {
      {"NaN hessian", grad_hess({1.0f, 2.0f}, {1.0f, nan}),
       "invalid input: GradHess row 1 must be finite before quantization"},
      {"infinite gradient", grad_hess({std::numeric_limits<float>::infinity(), 2.0f}, {1.0f, 1.0f}),
       "invalid input: GradHess row 0 must be finite before quantization"},
      {"lengths", grad_hess({1.0f, 2.0f}, {1.0f}), "shape mismatch: GradHess g len 2 != h len 1"},
      // The smallest subnormal: 2^30 / 2^-149 overflows float32.
      {"scale overflow", grad_hess({std::numeric_limits<float>::denorm_min(), 0.0f}, {1.0f, 1.0f}),
       "invalid input: quantization scale is not finite: inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rendered errors carry their kind prefix, such as "invalid input:" or "shape mismatch:", so
    // the whole text is checked.
    const auto q = quantize_grad_hess(c.gh, 0, 0);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().render(), c.message);
  }
}

// Integer sums row by row, and weight sums with the chunking rule (8192-row
// pieces from zero, added in order, over more than 32767 rows), written
// independently of the library kernels.
struct NaiveQ {
  std::vector<std::int64_t> g, h;
  std::vector<double> w;
  std::vector<std::uint32_t> c;
};

// Builds per-axis reference sums, with cell index bin + n_bins*leaf for each axis.
NaiveQ naive(const QHistInput& in, std::uint32_t axis) {
  const std::size_t nb = in.matrix.grids[axis].n_bins;
  const std::size_t cells = nb * in.n_leaves;
  NaiveQ t{std::vector<std::int64_t>(cells), std::vector<std::int64_t>(cells), std::vector<double>(cells),
           std::vector<std::uint32_t>(cells)};
  // Up to 32767 rows form one piece; beyond that, pieces are 8192 rows. The max with 1 keeps the
  // loop from stepping by 0 when there are no rows.
  const std::size_t piece = in.rows.size() > 32767 ? 8192 : std::max<std::size_t>(in.rows.size(), 1);
  for (std::size_t begin = 0; begin < in.rows.size(); begin += piece) {
    std::vector<double> w(cells);
    for (std::size_t i = begin; i < std::min(in.rows.size(), begin + piece); ++i) {
      const std::uint32_t r = in.rows[i];
      const std::size_t k = in.matrix.data[axis][r] + nb * in.leaf_map[r];
      t.g[k] += in.q->qg[r];
      t.h[k] += in.q->qh[r];
      t.c[k] += 1;
      w[k] += in.unit_weights ? 1.0 : static_cast<double>(in.weights[r]);
    }
    // Piece sums are added in order so the double weight sums match the library's bit for bit.
    for (std::size_t k = 0; k < cells; ++k) t.w[k] += w[k];
  }
  return t;
}

struct QCase {
  // n_rows and n_leaves size the data, stride keeps every stride-th row, and n_axes sets the
  // feature count.
  std::size_t n_rows;
  std::size_t n_leaves;
  bool unit_weights;
  std::size_t stride;
  std::size_t n_axes;
};

class BuildQuantized : public ::testing::TestWithParam<QCase> {};

TEST_P(BuildQuantized, EqualsRowByRowIntegerSumsForAnyThreadCount) {
  const QCase qc = GetParam();
  std::vector<std::uint16_t> bins;
  // Bin counts run from 3 up to 255; for example, j=1 gives 3 + 37 = 40.
  for (std::size_t j = 0; j < qc.n_axes; ++j) bins.push_back(static_cast<std::uint16_t>(3 + (j * 37) % 253));
  const data::BinnedMatrix m = random_matrix(qc.n_rows, bins, 21);
  const loss::GradHess gh = random_grad_hess(qc.n_rows, 22);
  const QuantGradHess q = quantize_grad_hess(gh, 7, 3).value();
  std::mt19937_64 gen(23);
  std::vector<float> weights(qc.n_rows);
  // Weights are multiples of 1/250 between 0 and 3.996.
  for (auto& w : weights) w = static_cast<float>(gen() % 1000) / 250.0f;
  std::vector<std::uint8_t> leaf_map(qc.n_rows);
  for (auto& l : leaf_map) l = static_cast<std::uint8_t>(gen() % qc.n_leaves);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < qc.n_rows; r += static_cast<std::uint32_t>(qc.stride)) rows.push_back(r);
  std::vector<std::uint32_t> axes = all_rows(qc.n_axes);
  // The axes are reversed so that a histogram position differs from the axis id, and a mixed-up
  // lookup shows.
  std::reverse(axes.begin(), axes.end());

  const QHistInput in{m, &q, rows, leaf_map, qc.n_leaves, weights, qc.unit_weights};
  // The exact checks below require each dequantized sum to equal the integer sum times this double
  // inverse.
  const double inv_g = 1.0 / static_cast<double>(q.scale_g);
  const double inv_h = 1.0 / static_cast<double>(q.scale_h);
  std::optional<Hist> first;
  for (int threads : {1, 2, 7}) {
    const auto guard = fq::testing::exactly_threads(threads);
    auto hist = build_quantized_histogram(in, axes);
    ASSERT_TRUE(hist) << hist.error().render();
    // Later thread counts must equal the first result exactly.
    if (first) {
      EXPECT_TRUE(*first == *hist) << threads << " threads";
      continue;
    }
    for (std::size_t pos = 0; pos < axes.size(); ++pos) {
      const NaiveQ ref = naive(in, axes[pos]);
      const std::size_t nb = m.grids[axes[pos]].n_bins;
      for (std::size_t l = 0; l < qc.n_leaves; ++l) {
        for (std::size_t b = 0; b < nb; ++b) {
          const std::size_t k = hist->cell(l, pos, b);
          const std::size_t n = b + nb * l;
          ASSERT_EQ(hist->count[k], ref.c[n]);
          ASSERT_EQ(hist->g[k], static_cast<double>(ref.g[n]) * inv_g);
          ASSERT_EQ(hist->h[k], static_cast<double>(ref.h[n]) * inv_h);
          ASSERT_EQ(hist->wsum[k], ref.w[n]);
        }
      }
    }
    // The per-axis reference kernels, assembled, give the same bits.
    std::vector<AxisQHist> per_axis;
    for (const std::uint32_t a : axes) per_axis.push_back(accumulate_axis_quantized(in, a).value());
    EXPECT_TRUE(assemble_quantized_histogram(per_axis, qc.n_leaves, q).value() == *hist);
    first = std::move(*hist);
  }
}

// 32768 is the first size with chunked weights, 70001 leaves a short last piece, and strides 3 and
// 2 use sparse row lists.
INSTANTIATE_TEST_SUITE_P(Shapes, BuildQuantized,
                         ::testing::Values(QCase{1000, 1, true, 1, 5}, QCase{32768, 4, false, 1, 3},
                                           QCase{70001, 4, true, 1, 9}, QCase{90000, 2, false, 3, 1},
                                           QCase{50000, 3, true, 2, 2}, QCase{100000, 1, false, 1, 6}));

// The integer sums dequantize close to the float sums: each row is off by at
// most half a quantum.
TEST(BuildQuantized, ApproximatesTheFloatHistogram) {
  const data::BinnedMatrix m = random_matrix(5000, {17, 40}, 31);
  const loss::GradHess gh = random_grad_hess(5000, 32);
  const QuantGradHess q = quantize_grad_hess(gh, 0, 0).value();
  const std::vector<std::uint32_t> rows = all_rows(5000);
  const std::vector<std::uint8_t> leaf_map(5000, 0);
  const std::vector<std::uint32_t> axes = {0, 1};
  const Hist quant = build_quantized_histogram(QHistInput{m, &q, rows, leaf_map, 1, {}, true}, axes).value();
  const Hist full = build_histogram(HistInput{m, gh, rows, leaf_map, 1, {}, true}, axes).value();
  ASSERT_EQ(quant.g.size(), full.g.size());
  // Each row is off by at most half a quantum, 0.5/scale, so 5000 rows bound the drift; the
  // smaller scale gives the looser bound.
  const double tol = 5000 * 0.5 / static_cast<double>(std::min(q.scale_g, q.scale_h)) + 1e-12;
  for (std::size_t k = 0; k < quant.g.size(); ++k) {
    EXPECT_NEAR(quant.g[k], full.g[k], tol);
    EXPECT_NEAR(quant.h[k], full.h[k], tol);
    EXPECT_EQ(quant.count[k], full.count[k]);
    // Counts and unit-weight sums do not pass through quantization, so they must match exactly.
    EXPECT_EQ(quant.wsum[k], full.wsum[k]);
  }
}

TEST(BuildQuantized, RefusesMissingStatisticsAndBadNodes) {
  const data::BinnedMatrix m = random_matrix(10, {5}, 41);
  const std::vector<std::uint32_t> rows = all_rows(10);
  std::vector<std::uint8_t> leaf_map(10, 0);
  const std::vector<std::uint32_t> axes = {0};
  // A null pointer for the quantized statistics must be reported rather than dereferenced.
  const auto missing = build_quantized_histogram(QHistInput{m, nullptr, rows, leaf_map, 1, {}, true}, axes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "internal bug: QHIST qgh missing");
  const QuantGradHess q = quantize_grad_hess(random_grad_hess(10, 42), 0, 0).value();
  // Leaf id 2 with only 2 leaves lies outside the histogram.
  leaf_map[3] = 2;
  const auto node = build_quantized_histogram(QHistInput{m, &q, rows, leaf_map, 2, {}, true}, axes);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().render(), "internal bug: leaf or bin id out of quant histogram range");
}

// On a target with one clear step per axis no two gains are near each other,
// so quantized and float histograms choose the same splits.
TEST(GrowQuantized, ChoosesTheSplitsOfFullHistograms) {
  const std::size_t n = 4000;
  const data::BinnedMatrix m = random_matrix(n, {20, 20, 20, 20}, 51);
  loss::GradHess gh;
  gh.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    // The gradient steps by 4 at bin 9 of axis 0 and by 1 at bin 4 of axis 2, plus a small r % 7
    // jitter, so the best split gains stay far apart.
    gh.g[r] = (m.data[0][r] > 9 ? 2.0f : -2.0f) + (m.data[2][r] > 4 ? 1.0f : 0.0f) + 0.01f * static_cast<float>(r % 7);
    gh.h[r] = 1.0f;
  }
  const std::vector<std::uint32_t> rows = all_rows(n);
  const std::vector<std::uint32_t> axes = all_rows(4);
  GrowParams full;
  GrowParams quant;
  quant.hist = HistKind::Quantized;
  // value() unwraps the error result; the inner value may still be empty, which the next check
  // rules out.
  const auto a = grow_oblivious_tree_with_leaf_map(m, gh, {}, rows, axes, full).value();
  const auto b = grow_oblivious_tree_with_leaf_map(m, gh, {}, rows, axes, quant).value();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tree.splits, b->tree.splits);
  EXPECT_EQ(a->tree.leaves, b->tree.leaves);  // leaves come from the float statistics
}

}  // namespace
}  // namespace fq::engine
