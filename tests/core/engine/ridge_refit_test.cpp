/*
 * Checks the ridge refit of tree leaves against references built here from first principles. Row
 * lists become a binned matrix plus target, weight and offset vectors through data_of. tree_on
 * builds trees whose every split sends bin 1 low, raw_of recomputes raw scores in float64 as an
 * independent check, and refit forwards to fully_corrective_refit. The pieces are tested in
 * pipeline order: leaf_membership and normal_equations against a sequential assembly, then
 * solve_normal_equations against its jitter ladder. Whole refits are then checked against
 * least-squares means, additive fits, monotone pooling, line-search halving, thread-count
 * independence and raw_from_theta's range check.
 */
#include "core/engine/ridge_refit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/engine/leaf.h"
#include "core/loss/log_link.h"
#include "core/loss/squared_error.h"
#include "tests/core/engine/forwarding_loss.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using testing::ForwardingLoss;

// A row: its bins on the two axes of `two_axis_matrix`, target, weight and
// offset.
struct Row {
  std::uint8_t a0;
  std::uint8_t a1;
  float y;
  float w;
  float offset;
};

// Keeps the matrix and the per-row vectors in the same row order, so index i of y, w and offset
// belongs to matrix row i.
struct Data {
  data::BinnedMatrix matrix;
  std::vector<float> y, w, offset;
};

Data data_of(const std::vector<Row>& rows) {
  Data d{testing::two_axis_matrix(rows), {}, {}, {}};
  for (const Row& r : rows) {
    d.y.push_back(r.y);
    d.w.push_back(r.w);
    d.offset.push_back(r.offset);
  }
  return d;
}

// Level d splits axis axes[d] at threshold bin 1 with missing going high, so bin 1 sets that
// level's leaf bit while bins 0 and 2 leave it clear. Depth equals the axis count, and empty leaf
// braces give the zero leaves the tests start from.
ScaledTree tree_on(std::vector<std::uint32_t> axes, const LeafValues& leaves, float alpha = 1.0f) {
  ScaledTree st;
  st.alpha = alpha;
  for (const std::uint32_t a : axes) st.tree.splits.push_back(Split{a, 1, false});
  st.tree.depth = static_cast<std::uint8_t>(axes.size());
  st.tree.leaves = leaves;
  return st;
}

// The leaf of row i, from the leaf-address rule.
unsigned leaf_of(const ObliviousTree& t, const data::BinnedMatrix& m, std::size_t i) {
  // Level d contributes bit d when the row goes low there. With tree_on's splits on axes 0 and 1,
  // bins (1, 2) are low then high and land in leaf 1, while bins (1, 1) land in leaf 3.
  unsigned leaf = 0;
  for (std::size_t d = 0; d < t.splits.size(); ++d) {
    leaf |= unsigned{t.splits[d].goes_low(m.data[t.splits[d].axis][i])} << d;
  }
  return leaf;
}

// f0 (+ offset) + Σ alpha · leaf in float64, rounded once.
std::vector<float> raw_of(const std::vector<ScaledTree>& trees, const Data& d, float f0, bool with_offset) {
  std::vector<float> raw(d.y.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The sum is accumulated in double and rounded once at the end. The refit tests compare raw to
    // this with EXPECT_EQ, so they require the refit to round the same float64 sum the same way.
    double v = static_cast<double>(f0) + (with_offset ? static_cast<double>(d.offset[i]) : 0.0);
    for (const ScaledTree& st : trees) {
      v += static_cast<double>(st.alpha) * static_cast<double>(st.tree.leaves[leaf_of(st.tree, d.matrix, i)]);
    }
    raw[i] = static_cast<float>(v);
  }
  return raw;
}

std::optional<std::span<const float>> offset_view(const Data& d, bool with_offset) {
  // Without offsets the callee receives nullopt, not an empty span.
  if (!with_offset) return std::nullopt;
  return std::span<const float>(d.offset);
}

// The default empty monotone span is the unconstrained case, used by the free refit in the
// monotone test. Trees and raw are passed by reference and updated in place.
Status refit(float l2, std::uint32_t max_iter, const loss::Loss& loss, const Data& d, bool with_offset, float f0,
             std::vector<ScaledTree>& trees, std::vector<float>& raw, std::span<const std::uint8_t> monotone = {}) {
  return fully_corrective_refit(l2, max_iter, loss, d.y, d.w, offset_view(d, with_offset), f0, d.matrix, monotone,
                                trees, raw);
}

TEST(NormalEquations, EqualASequentialRowOrderAssemblyBitForBit) {
  // Random rows, trees of depths 1 to 3 with assorted alphas, and hessians
  // of which some are <= 0 (those rows are skipped).
  std::mt19937_64 gen(5);
  const data::BinnedMatrix matrix = testing::random_matrix(3000, {4, 5, 6, 4}, 9);
  const std::size_t n = matrix.n_rows;
  std::vector<ScaledTree> trees{
      {1.0f, {{Split{0, 1, false}}, {}, 1}},
      {0.5f, {{Split{1, 2, true}, Split{2, 3, false}}, {}, 2}},
      {1.25f, {{Split{2, 1, false}, Split{3, 2, true}, Split{0, 2, false}}, {}, 3}},
      {0.75f, {{Split{3, 1, true}, Split{1, 1, false}}, {}, 2}},
      {2.0f, {{Split{1, 3, false}}, {}, 1}},
  };
  loss::GradHess gh;
  std::vector<float> raw(n), offset(n);
  std::normal_distribution<float> normal;
  // The hessian range dips below zero, so roughly 0.2 / 2.2, about one row in eleven, is skipped
  // by the assembly.
  std::uniform_real_distribution<float> hess(-0.2f, 2.0f);
  for (std::size_t i = 0; i < n; ++i) {
    gh.g.push_back(normal(gen));
    gh.h.push_back(hess(gen));
    raw[i] = normal(gen);
    offset[i] = 0.1f * normal(gen);
  }
  const float f0 = 0.3f;
  const float l2 = 0.7f;

  const std::size_t t_count = trees.size();
  // Every tree gets 8 columns, the leaf count of depth 3, whatever its own depth. Column 8t + l is
  // leaf l of tree t, so p = 40 for these five trees.
  const std::size_t p = 8 * t_count;
  std::vector<double> n_expected(p * p, 0.0), r_expected(p, 0.0);
  // Membership is stored tree-major: the leaf of row i in tree t sits at t * n + i.
  std::vector<std::uint8_t> leaves_expected(n * t_count);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::size_t> c(t_count);
    for (std::size_t t = 0; t < t_count; ++t) {
      // The leaf is recorded before the hessian test, so skipped rows still get a membership
      // entry.
      leaves_expected[t * n + i] = static_cast<std::uint8_t>(leaf_of(trees[t].tree, matrix, i));
      c[t] = 8 * t + leaves_expected[t * n + i];
    }
    if (!(gh.h[i] > 0.0f)) continue;
    const double h = gh.h[i];
    // This is the Newton working response: the current raw minus the fixed part f0 + offset, moved
    // by -g/h.
    const double z = static_cast<double>(raw[i]) - (static_cast<double>(f0) + static_cast<double>(offset[i])) -
                     static_cast<double>(gh.g[i]) / h;
    for (std::size_t t = 0; t < t_count; ++t) {
      const double at = trees[t].alpha;
      // r accumulates alpha_t · h · z into tree t's leaf column, and N accumulates the alpha_t ·
      // alpha_u · h cross terms, in row order. The exact equality below requires the library to
      // reproduce this summation order at every thread count.
      r_expected[c[t]] += z * at * h;
      for (std::size_t u = 0; u < t_count; ++u) n_expected[c[t] * p + c[u]] += at * static_cast<double>(trees[u].alpha) * h;
    }
  }
  // The ridge term goes on all p diagonal entries, including the columns of leaves that a shallow
  // tree never reaches.
  for (std::size_t j = 0; j < p; ++j) n_expected[j * p + j] += static_cast<double>(l2);

  // Each thread count reuses the same expected vectors, and exactly_threads holds the count for
  // the scope's lifetime.
  for (const std::size_t threads : {1u, 2u, 7u}) {
    const auto scope = fq::testing::exactly_threads(threads);
    const Result<LeafMembership> members = leaf_membership(matrix, trees);
    ASSERT_TRUE(members.has_value());
    EXPECT_EQ(members->leaf, leaves_expected) << threads << " threads";
    const Result<NormalEquations> eq = normal_equations(*members, trees, gh, raw, f0, std::span<const float>(offset), l2);
    ASSERT_TRUE(eq.has_value()) << eq.error().render();
    const std::vector<double> n_values(eq->n.values().begin(), eq->n.values().end());
    EXPECT_EQ(n_values, n_expected) << threads << " threads";
    EXPECT_EQ(eq->r, r_expected) << threads << " threads";
  }
}

TEST(NormalEquations, RefuseNonFiniteGradientsAndAlphasOfRowsThatCount) {
  const data::BinnedMatrix matrix = testing::random_matrix(4, {4}, 1);
  const std::vector<ScaledTree> finite{tree_on({0}, {})};
  const std::vector<ScaledTree> nan_alpha{tree_on({0}, {}, std::numeric_limits<float>::quiet_NaN())};
  const std::vector<float> raw(4, 0.0f);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    loss::GradHess gh;
    const std::vector<ScaledTree>* trees;
    const char* message;  // nullptr: accepted
  };
  // A non-finite g or h is refused, but a NaN alpha only when some row counts. In the last case
  // the hessians 0, -1, 0, 0 skip all four rows, so the NaN alpha is never used and the call
  // succeeds.
  const Case cases[] = {
      {"g inf", {{0, inf, 0, 0}, {1, 1, 1, 1}}, &finite, "refit gradients must be finite"},
      {"h NaN on a row", {{0, 0, 0, 0}, {1, 1, std::numeric_limits<float>::quiet_NaN(), 1}}, &finite,
       "refit gradients must be finite"},
      {"NaN alpha", {{0, 0, 0, 0}, {1, 1, 1, 1}}, &nan_alpha, "refit tree alpha must be finite"},
      {"NaN alpha but every row skipped", {{0, 0, 0, 0}, {0, -1, 0, 0}}, &nan_alpha, nullptr},
  };
  for (const Case& c : cases) {
    const LeafMembership members = *leaf_membership(matrix, *c.trees);
    const Result<NormalEquations> eq = normal_equations(members, *c.trees, c.gh, raw, 0.0f, std::nullopt, 1.0f);
    if (c.message == nullptr) {
      EXPECT_TRUE(eq.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(eq.has_value()) << c.what;
    EXPECT_EQ(eq.error().kind(), CoreError::Kind::InvalidInput) << c.what;
    EXPECT_EQ(eq.error().message(), c.message) << c.what;
  }
  // Three gradients against four raw scores is reported as a shape mismatch rather than invalid
  // input.
  const loss::GradHess short_gh{{0, 0, 0}, {1, 1, 1}};
  const Result<NormalEquations> eq =
      normal_equations(*leaf_membership(matrix, finite), finite, short_gh, raw, 0.0f, std::nullopt, 1.0f);
  ASSERT_FALSE(eq.has_value());
  EXPECT_EQ(eq.error().render(), CoreError::shape_mismatch("refit GradHess length does not match raw").render());
}

TEST(SolveNormalEquations, ClimbsTheJitterLadderOnlyAsFarAsNeeded) {
  struct Case {
    const char* what;
    std::vector<double> n;  // 2 x 2, row-major
    std::optional<double> jitter;  // none: not positive definite
  };
  // The reported jitter is the lowest unscaled rung (0, 1e-12, 1e-10 or 1e-8) that makes the
  // matrix positive definite, but the shift actually added is the rung times a scale. That scale
  // is never below 1 and is 100 for a diagonal of 100: -5e-7 + 1e-10·100 stays negative, while
  // -5e-7 + 1e-8·100 is positive. [[1,1],[1,1]] fails only at rung 0, and [[1,2],[2,1]], with
  // eigenvalue -1, fails at every rung.
  const Case cases[] = {
      {"positive definite", {4, 2, 2, 3}, 0.0},
      {"singular: pivot 0 until 1e-12", {1, 1, 1, 1}, 1e-12},
      {"-5e-11 on the diagonal needs 1e-10", {1, 0, 0, -5e-11}, 1e-10},
      {"-5e-9 needs 1e-8; the scale is at least 1", {1e-3, 0, 0, -5e-9}, 1e-8},
      {"scale 100: 1e-10 * 100 is too small for -5e-7, 1e-8 * 100 is not", {100, 0, 0, -5e-7}, 1e-8},
      {"-1e-7 is beyond every rung", {1, 0, 0, -1e-7}, std::nullopt},
      {"indefinite", {1, 2, 2, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    DenseMatrix n = *DenseMatrix::zeros(2, 2, "test", "test overflow");
    // k / 2 and k % 2 unpack the row-major case array into row and column.
    for (std::size_t k = 0; k < 4; ++k) ASSERT_TRUE(n.set(k / 2, k % 2, c.n[k]));
    const Result<RidgeSolution> s = solve_normal_equations(n, std::vector<double>{2, 1});
    if (!c.jitter) {
      ASSERT_FALSE(s.has_value()) << c.what;
      EXPECT_EQ(s.error().kind(), CoreError::Kind::InvalidInput) << c.what;
      EXPECT_EQ(s.error().message(), "refit normal equations are not positive definite") << c.what;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.what;
    EXPECT_EQ(s->jitter, *c.jitter) << c.what;
  }
  // [[4, 2], [2, 3]] x = (2, 1): x = (3·2 - 2·1, -2·2 + 4·1) / 8 = (0.5, 0).
  DenseMatrix n = *DenseMatrix::zeros(2, 2, "test", "test overflow");
  for (std::size_t k = 0; k < 4; ++k) ASSERT_TRUE(n.set(k / 2, k % 2, std::vector<double>{4, 2, 2, 3}[k]));
  const Result<RidgeSolution> s = solve_normal_equations(n, std::vector<double>{2, 1});
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->theta[0], 0.5, 1e-15);
  EXPECT_NEAR(s->theta[1], 0.0, 1e-15);
}

// Depth 1 on axis 0: leaf 1 (bin 1) holds y = 1, 2, 4.5 (mean 2.5), leaf 0
// holds y = -1, -2 (mean -1.5).
const std::vector<Row> kDepthOne{{1, 1, 1, 1, 0}, {1, 2, 2, 1, 0}, {1, 1, 4.5f, 1, 0}, {2, 1, -1, 1, 0},
                                 {2, 2, -2, 1, 0}};

TEST(RidgeRefit, L2ZeroWithADepthOneTreeNeedsTheFirstJitterForItsSixEmptyColumns) {
  const Data d = data_of(kDepthOne);
  const loss::SquaredError se;
  std::vector<ScaledTree> trees{tree_on({0}, {})};
  std::vector<float> raw = raw_of(trees, d, 0.0f, false);
  loss::GradHess gh;
  ASSERT_TRUE(se.grad_hess(d.y, raw, d.w, gh));
  const LeafMembership members = *leaf_membership(d.matrix, trees);
  // With l2 = 0, leaves 2 to 7 are never reached, so their diagonal entries stay exactly 0 and N
  // is singular.
  const NormalEquations eq = *normal_equations(members, trees, gh, raw, 0.0f, std::nullopt, 0.0f);
  for (std::size_t j = 2; j < 8; ++j) EXPECT_EQ(*eq.n.at(j, j), 0.0) << "column " << j;
  // The first nonzero rung, 1e-12, suffices. r is 0 in the empty columns, so their theta is
  // exactly 0. The used leaves are the means -3 / 2 = -1.5 and 7.5 / 3 = 2.5, shifted only by the
  // jitter, hence the 1e-9 tolerance.
  const Result<RidgeSolution> s = solve_normal_equations(eq.n, eq.r);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->jitter, 1e-12);
  EXPECT_NEAR(s->theta[0], -1.5, 1e-9);
  EXPECT_NEAR(s->theta[1], 2.5, 1e-9);
  for (std::size_t j = 2; j < 8; ++j) EXPECT_EQ(s->theta[j], 0.0) << "empty slot " << j;

  // The full refit rounds the solution to float32, where a relative shift near 1e-12 vanishes and
  // the leaves equal the means exactly.
  ASSERT_TRUE(refit(0.0f, 5, se, d, false, 0.0f, trees, raw));
  EXPECT_EQ(trees[0].tree.leaves[0], -1.5f);
  EXPECT_EQ(trees[0].tree.leaves[1], 2.5f);
  for (std::size_t l = 2; l < 8; ++l) EXPECT_EQ(trees[0].tree.leaves[l], 0.0f);
}

TEST(RidgeRefit, SquaredErrorWithoutL2ReachesLeastSquaresInOneIterationAndStopsInTheSecond) {
  // A depth-2 tree: its least-squares leaves are the weighted means of
  // y - f0 - offset per leaf, exact binary fractions here (f0 = 0.5).
  const std::vector<Row> rows{
      {2, 2, 1.5f, 1, 0},      {2, 2, 3.5f, 1, 0},      // leaf 0: 1, 3 -> 2
      {1, 2, 0.75f, 2, 0.25f}, {1, 2, 2.5f, 2, 0},      // leaf 1: 0, 2 -> 1
      {2, 1, -1, 0.5f, -0.5f}, {2, 1, 0, 1.5f, 0},      // leaf 2: -1 (w .5), -.5 (w 1.5) -> -.625
      {1, 1, 10.5f, 1, 0},     {1, 1, 5, 3, 0.5f},      // leaf 3: 10 (w 1), 4 (w 3) -> 5.5
  };
  const Data d = data_of(rows);
  const float f0 = 0.5f;
  std::array<double, 4> num{}, den{};
  for (const Row& r : rows) {
    // Leaf address per tree_on: bin 1 on axis 0 sets bit 0, and bin 1 on axis 1 sets bit 1.
    const int leaf = (r.a0 == 1 ? 1 : 0) + (r.a1 == 1 ? 2 : 0);
    // The least-squares leaf is the weighted mean of y - f0 - offset. For leaf 2 that is (0.5·(-1)
    // + 1.5·(-0.5)) / 2 = -0.625.
    num[leaf] += static_cast<double>(r.w) * (static_cast<double>(r.y) - 0.5 - static_cast<double>(r.offset));
    den[leaf] += static_cast<double>(r.w);
  }
  const loss::SquaredError se;
  // Squared error is quadratic, so one Newton step lands on the least-squares leaves. Given room
  // for more, the second iteration's gradients show nothing to gain and the refit stops without a
  // third grad_hess call.
  for (const std::uint32_t max_iter : {1u, 5u}) {
    ForwardingLoss loss(se, se.objective_tag());
    // Starting leaves away from the answer force the refit to move them.
    std::vector<ScaledTree> trees{tree_on({0, 1}, {0.25f, -0.5f, 0.125f, 1.0f, 0, 0, 0, 0})};
    std::vector<float> raw = raw_of(trees, d, f0, true);
    ASSERT_TRUE(refit(0.0f, max_iter, loss, d, true, f0, trees, raw));
    for (int l = 0; l < 4; ++l) EXPECT_EQ(trees[0].tree.leaves[l], num[l] / den[l]) << "max_iter " << max_iter;
    // raw must equal the once-rounded float64 sum of the new leaves, not merely come close to it.
    EXPECT_EQ(raw, raw_of(trees, d, f0, true)) << "max_iter " << max_iter;
    EXPECT_EQ(loss.grad_hess_calls, max_iter == 1 ? 1 : 2) << "max_iter " << max_iter;
  }
}

TEST(RidgeRefit, SquaredErrorReachesTheAdditiveLeastSquaresFitOfTwoTrees) {
  // Two depth-1 trees (axes 0 and 1) on a balanced 2 x 2 design with two
  // rows per cell: the least-squares additive fit of cell (a, b) is
  // row mean a + column mean b - grand mean. l2 = 0 leaves the split of the
  // constant between the trees to the jitter; the fit is unique.
  const std::vector<Row> rows{{1, 1, 3, 1, 0}, {1, 1, 5, 1, 0}, {1, 2, 1, 1, 0},  {1, 2, 2, 1, 0},
                              {2, 1, 6, 1, 0}, {2, 1, 7, 1, 0}, {2, 2, 0, 1, 0},  {2, 2, -1, 1, 0}};
  const Data d = data_of(rows);
  std::array<double, 2> by_a{}, by_b{};
  double grand = 0.0;
  for (const Row& r : rows) {
    by_a[r.a0 - 1] += r.y / 4.0;
    by_b[r.a1 - 1] += r.y / 4.0;
    grand += r.y / 8.0;
  }
  const loss::SquaredError se;
  std::vector<ScaledTree> trees{tree_on({0}, {}), tree_on({1}, {})};
  std::vector<float> raw = raw_of(trees, d, 0.0f, false);
  // One iteration suffices for squared error. Only the fitted sums are unique, not each tree's
  // share of the constant, so raw is compared rather than the leaves.
  ASSERT_TRUE(refit(0.0f, 1, se, d, false, 0.0f, trees, raw));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // For cell (1, 1): by_a = 11/4 = 2.75, by_b = 21/4 = 5.25 and grand = 23/8 = 2.875, so the fit
    // is 5.125.
    const double fit = by_a[rows[i].a0 - 1] + by_b[rows[i].a1 - 1] - grand;
    EXPECT_NEAR(raw[i], fit, 1e-5) << "row " << i;
  }
}

TEST(RidgeRefit, MonotoneLeavesHoldAfterTheSolveAndRawFollowsThem) {
  // Axis 0 increasing: leaf 0 (high side) must not fall below leaf 1. With
  // alpha 0.5 the free least-squares leaves are 2 * (1, 3) = (2, 6); pooled
  // they are 4, and raw = f0 + 0.5 * 4.
  const Data d = data_of({{1, 1, 3.25f, 1, 0}, {1, 2, 3.25f, 1, 0}, {2, 1, 1.25f, 1, 0}, {2, 2, 1.25f, 1, 0}});
  const float f0 = 0.25f;
  const loss::SquaredError se;
  // Entries are indexed by axis: axis 0 is increasing and axis 1 unconstrained.
  const std::vector<std::uint8_t> increasing{kMonotoneIncreasing, kMonotoneNone};

  std::vector<ScaledTree> free_trees{tree_on({0}, {}, 0.5f)};
  std::vector<float> free_raw = raw_of(free_trees, d, f0, false);
  // Without constraints each leaf is (y - f0) / alpha. Leaf 0 holds the bin 2 rows, (1.25 - 0.25)
  // / 0.5 = 2, and leaf 1 the bin 1 rows, (3.25 - 0.25) / 0.5 = 6, so the high side sits below the
  // low side.
  ASSERT_TRUE(refit(0.0f, 5, se, d, false, f0, free_trees, free_raw));
  EXPECT_NEAR(free_trees[0].tree.leaves[0], 2.0f, 1e-6);
  EXPECT_NEAR(free_trees[0].tree.leaves[1], 6.0f, 1e-6);

  std::vector<ScaledTree> trees{tree_on({0}, {}, 0.5f)};
  std::vector<float> raw = raw_of(trees, d, f0, false);
  // Pooling the two equal-weight leaves to (2 + 6) / 2 = 4 restores the order. raw must then be
  // recomputed from the pooled leaves rather than kept from the free solve.
  ASSERT_TRUE(refit(0.0f, 5, se, d, false, f0, trees, raw, increasing));
  EXPECT_EQ(trees[0].tree.leaves[0], trees[0].tree.leaves[1]);
  EXPECT_NEAR(trees[0].tree.leaves[0], 4.0f, 1e-6);
  EXPECT_EQ(raw, raw_of(trees, d, f0, false));
}

TEST(RidgeRefit, ANegativeL2ThatBreaksDefinitenessFailsAndChangesNothing) {
  const Data d = data_of(kDepthOne);
  const loss::SquaredError se;
  std::vector<ScaledTree> trees{tree_on({0}, {0.5f, 0.25f, 0, 0, 0, 0, 0, 0})};
  std::vector<float> raw = raw_of(trees, d, 0.0f, false);
  const std::vector<ScaledTree> trees_before = trees;
  const std::vector<float> raw_before = raw;
  // A diagonal shift of -1e6 outweighs row counts of 2 and 3 and every rung, so the solve fails.
  // The trees and raw must come back untouched.
  const Status s = refit(-1e6f, 5, se, d, false, 0.0f, trees, raw);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().render(), CoreError::invalid_input("refit normal equations are not positive definite").render());
  EXPECT_EQ(trees, trees_before);
  EXPECT_EQ(raw, raw_before);
}

TEST(RidgeRefit, ALineSearchThatNeverLowersTheDevianceGivesUpAfter32HalvingsLeavingEverything) {
  // raw = y already (deviance 0) while the leaves say 0: every candidate
  // between the leaves and the shrunk solution θ* = 10 · 4 / (4 + 4) = 5 has
  // a positive deviance.
  std::vector<Row> rows;
  for (int k = 0; k < 8; ++k) rows.push_back({static_cast<std::uint8_t>(k < 4 ? 1 : 2), 1, 10, 1, 0});
  const Data d = data_of(rows);
  const loss::SquaredError se;
  ForwardingLoss loss(se, se.objective_tag());
  std::vector<ScaledTree> trees{tree_on({0}, {})};
  // raw is set to y instead of being derived from the zero leaves. The starting deviance is
  // therefore 0, while every candidate computes raw from leaves between 0 and 5.
  std::vector<float> raw(rows.size(), 10.0f);
  const std::vector<ScaledTree> trees_before = trees;
  // Failing to descend is not an error: the call succeeds and writes nothing.
  ASSERT_TRUE(refit(4.0f, 5, loss, d, false, 0.0f, trees, raw));
  EXPECT_EQ(trees, trees_before);
  EXPECT_EQ(raw, std::vector<float>(rows.size(), 10.0f));
  EXPECT_EQ(loss.grad_hess_calls, 1) << "the first failed line search ends the refit";
  EXPECT_EQ(loss.deviance_calls, 1 + 32) << "the current deviance, then 32 tries";
}

// Poisson deviance of raw scores x against y, in float64, from its
// definition: 2 w (y ln(y / μ) - (y - μ)), μ = exp(clamp(x, -30, 30)).
double poisson_deviance(const std::vector<double>& x, double y) {
  double d = 0.0;
  for (const double v : x) {
    const double mu = std::exp(std::clamp(v, -30.0, 30.0));
    // Every row shares the target y. The y ln(y / μ) term needs y > 0, and y is 10 in both uses.
    d += 2.0 * (y * std::log(y / mu) - (y - mu));
  }
  return d;
}

TEST(RidgeRefit, AFullStepThatRaisesTheDevianceIsHalvedUntilItDoesNot) {
  // Poisson at raw -10 with y = 10: the Newton working response is
  // z = -g / h = (10 - μ) / μ, about 2.2e5, so the full step lands far
  // beyond the clamp at 30.
  std::vector<Row> rows;
  for (int k = 0; k < 4; ++k) rows.push_back({static_cast<std::uint8_t>(k < 2 ? 1 : 2), 1, 10, 1, 0});
  const Data d = data_of(rows);
  const float f0 = -10.0f;
  const loss::Poisson poisson;
  std::vector<ScaledTree> trees{tree_on({0}, {})};
  std::vector<float> raw = raw_of(trees, d, f0, false);
  // max_iter 1 limits the refit to a single step, so the leaves show where that one line search
  // stopped.
  ASSERT_TRUE(refit(0.0f, 1, poisson, d, false, f0, trees, raw));

  const float mu = std::exp(-10.0f);
  // This is -g/h, that is (10 - μ) / μ with weight 1, formed in float32 before widening.
  const double z = -(static_cast<double>((mu - 10.0f) * 1.0f) / static_cast<double>(mu));
  const double d0 = poisson_deviance(std::vector<double>(4, -10.0), 10.0);
  int k = 0;
  while (poisson_deviance(std::vector<double>(4, -10.0 + std::ldexp(z, -k)), 10.0) > d0) ++k;
  ASSERT_GT(k, 0) << "the full step must fail for this test to mean anything";
  // All rows are identical, so both leaves take the same step. The relative tolerance absorbs
  // float32 rounding and the jitter.
  for (int l = 0; l < 2; ++l) EXPECT_NEAR(trees[0].tree.leaves[l], std::ldexp(z, -k), 1e-5 * std::ldexp(z, -k));
  // raw comes from the float64 step, the leaves are its float32 roundings.
  const std::vector<float> from_leaves = raw_of(trees, d, f0, false);
  for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(raw[i], from_leaves[i], 1e-5);
}

TEST(RidgeRefit, ResultsAreBitIdenticalFor1_2And7Threads) {
  const data::BinnedMatrix matrix = testing::random_matrix(20000, {6, 6, 6, 6, 6, 6}, 3);
  std::mt19937_64 gen(17);
  std::poisson_distribution<int> count(1.2);
  std::uniform_real_distribution<float> unit(0.5f, 2.0f);
  Data d;
  d.matrix = matrix;
  for (std::size_t i = 0; i < matrix.n_rows; ++i) {
    // Adding 1 on bins 4 and 5 of axis 0 gives the refit a real effect on the axis that carries
    // the increasing constraint.
    d.y.push_back(static_cast<float>(count(gen)) + (matrix.data[0][i] > 3 ? 1.0f : 0.0f));
    d.w.push_back(unit(gen));
    d.offset.push_back(0.2f * unit(gen));
  }
  std::vector<ScaledTree> start;
  std::normal_distribution<float> normal;
  for (std::uint32_t t = 0; t < 12; ++t) {
    ScaledTree st;
    st.alpha = 0.5f + 0.1f * static_cast<float>(t % 3);
    for (std::uint32_t level = 0; level < 1 + t % 3; ++level) {
      // Within a tree the axes t, t + 2 and t + 4 mod 6 are distinct. Thresholds run from 1 to 4,
      // and missing_left alternates with t.
      st.tree.splits.push_back(Split{(t + 2 * level) % 6, static_cast<std::uint8_t>(1 + (t + level) % 4), t % 2 == 0});
    }
    st.tree.depth = static_cast<std::uint8_t>(st.tree.splits.size());
    // Only the 2^depth reachable leaves are randomized.
    for (std::size_t l = 0; l < (std::size_t{1} << st.tree.depth); ++l) st.tree.leaves[l] = 0.1f * normal(gen);
    start.push_back(st);
  }
  const float f0 = 0.2f;
  const loss::Poisson poisson;
  // Axis 0 is increasing, axis 1 free and axis 2 decreasing.
  const std::vector<std::uint8_t> monotone{kMonotoneIncreasing, kMonotoneNone, kMonotoneDecreasing};
  std::optional<std::vector<ScaledTree>> ref_trees;
  std::optional<std::vector<float>> ref_raw;
  for (const std::size_t threads : {1u, 2u, 7u}) {
    const auto scope = fq::testing::exactly_threads(threads);
    std::vector<ScaledTree> trees = start;
    std::vector<float> raw = raw_of(trees, d, f0, true);
    ASSERT_TRUE(refit(0.5f, 3, poisson, d, true, f0, trees, raw, monotone));
    if (!ref_trees) {
      // Requiring the first run to change the trees keeps the equality across thread counts from
      // passing vacuously.
      EXPECT_NE(trees, start);
      ref_trees = trees;
      ref_raw = raw;
    }
    EXPECT_EQ(trees, *ref_trees) << threads << " threads";
    EXPECT_EQ(raw, *ref_raw) << threads << " threads";
  }
}

TEST(RidgeRefit, RawFromThetaRefusesAScoreBeyondFloat32) {
  const Data d = data_of(kDepthOne);
  const std::vector<ScaledTree> trees{tree_on({0}, {})};
  const LeafMembership members = *leaf_membership(d.matrix, trees);
  std::vector<double> theta(8, 0.0);
  // Theta is indexed 8t + leaf, so theta[1] is leaf 1 of tree 0. 1e39 exceeds the float32 maximum
  // of about 3.4e38.
  theta[1] = 1e39;
  std::vector<float> raw(d.y.size());
  const Status s = raw_from_theta(members, trees, theta, 0.0f, std::nullopt, raw);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().render(),
            CoreError::invalid_input("refit raw score is not finite/representable as f32").render());
  theta[1] = 2.5;
  ASSERT_TRUE(raw_from_theta(members, trees, theta, 0.5f, std::span<const float>(d.offset), raw));
  // Rows 0 to 2 sit in leaf 1: 0.5 + 2.5 + offset 0 = 3. Rows 3 and 4 sit in leaf 0, which is 0,
  // and get f0 alone.
  EXPECT_EQ(raw, (std::vector<float>{3, 3, 3, 0.5f, 0.5f}));
}

}  // namespace
}  // namespace fq::engine
