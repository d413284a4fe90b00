#include "core/engine/ridge_refit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/engine/leaf.h"
#include "core/engine/score.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

constexpr double kF32Max = static_cast<double>(std::numeric_limits<float>::max());

// NaN fails too.
bool representable_f32(double v) { return std::fabs(v) <= kF32Max; }

constexpr std::array<double, 4> kJitterLadder{0.0, 1e-12, 1e-10, 1e-8};
constexpr int kLineSearchTries = 32;
constexpr std::size_t kLeavesPerTree = 8;

// Rows per task of the membership walk and the raw rebuild; both are per row
// and sum nothing across rows.
constexpr std::size_t kRowChunk = 16384;

// Rows whose raw scores are summed together, tree after tree.
constexpr std::size_t kRawBlock = 512;

// Trees whose rows of N one assembly task owns, and trees per block of
// columns of N filled in one pass over the rows.
constexpr std::size_t kTreeGroup = 8;
constexpr std::size_t kColumnBlock = 16;

// Tiles of the mirror of N's upper triangle into its lower one.
constexpr std::size_t kMirrorTile = 64;

Result<std::size_t> column_count(std::size_t n_trees) {
  if (n_trees > std::numeric_limits<std::size_t>::max() / kLeavesPerTree) {
    return fail(CoreError::internal("refit column offset overflow"));
  }
  return n_trees * kLeavesPerTree;
}

double base_of(float f0, const std::optional<std::span<const float>>& offset, std::size_t i) {
  return offset ? static_cast<double>(f0) + static_cast<double>((*offset)[i]) : static_cast<double>(f0);
}

Status check_membership(const LeafMembership& members, std::size_t n_trees) {
  if (members.n_trees != n_trees) return fail(CoreError::internal("leaf membership lookup escaped"));
  if (members.n_trees != 0 && members.n_rows > std::numeric_limits<std::size_t>::max() / members.n_trees) {
    return fail(CoreError::internal("leaf membership offset overflow"));
  }
  if (members.leaf.size() != members.n_rows * members.n_trees) {
    return fail(CoreError::internal("leaf membership offset escaped"));
  }
  return {};
}

// The first row, in row order, whose g or h is not finite, or whose
// non-skipped terms would multiply a non-finite alpha.
Status check_rows(const loss::GradHess& gh, std::span<const ScaledTree> trees) {
  const bool alphas_finite =
      std::all_of(trees.begin(), trees.end(), [](const ScaledTree& t) { return std::isfinite(t.alpha); });
  for (std::size_t i = 0; i < gh.g.size(); ++i) {
    if (!std::isfinite(gh.g[i]) || !std::isfinite(gh.h[i])) {
      return fail(CoreError::invalid_input("refit gradients must be finite"));
    }
    if (gh.h[i] > 0.0f && !alphas_finite) return fail(CoreError::invalid_input("refit tree alpha must be finite"));
  }
  return {};
}

// The Newton working response z_i = raw_i - base_i - g_i / h_i and h_i of
// every row, in float64; rows with h_i <= 0 get h 0 and are skipped.
struct WorkingResponse {
  std::vector<double> z;
  std::vector<double> h;
};

Result<WorkingResponse> working_response(const loss::GradHess& gh, std::span<const float> raw, float f0,
                                         const std::optional<std::span<const float>>& offset) {
  WorkingResponse w;
  FQ_TRY(guard_alloc("refit rhs", [&] {
    w.z.assign(raw.size(), 0.0);
    w.h.assign(raw.size(), 0.0);
  }));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (!(gh.h[i] > 0.0f)) continue;
    const double h = static_cast<double>(gh.h[i]);
    w.z[i] = (static_cast<double>(raw[i]) - base_of(f0, offset, i)) - static_cast<double>(gh.g[i]) / h;
    w.h[i] = h;
  }
  return w;
}

// Rows c_t = 8t .. 8t + 7 of N (columns of trees u >= t) and their entries
// of r, for the trees t of group g, each entry summed over the rows in row
// order. The columns go in blocks of kColumnBlock trees, one pass over the
// rows per block, so that the entries of N a pass fills stay in cache. Each
// entry is still summed row after row; the update is bound by that chain of
// dependent float64 additions through memory, not by the loads.
Status accumulate_group(std::size_t g, const LeafMembership& members, std::span<const ScaledTree> trees,
                        const WorkingResponse& w, NormalEquations& eq) {
  const std::size_t n_trees = members.n_trees;
  const std::size_t t0 = g * kTreeGroup;
  const std::size_t t1 = std::min(n_trees, t0 + kTreeGroup);
  const std::size_t width = n_trees - t0;
  // alpha_tu[(t - t0) * width + (u - t0)] = alpha_t * alpha_u
  std::vector<double> alpha_tu;
  FQ_TRY(guard_alloc("refit normal matrix", [&] { alpha_tu.resize((t1 - t0) * width); }));
  std::array<std::array<double*, kLeavesPerTree>, kTreeGroup> n_rows{};
  for (std::size_t t = t0; t < t1; ++t) {
    const double alpha_t = static_cast<double>(trees[t].alpha);
    for (std::size_t u = t0; u < n_trees; ++u) {
      alpha_tu[(t - t0) * width + (u - t0)] = alpha_t * static_cast<double>(trees[u].alpha);
    }
    for (std::size_t a = 0; a < kLeavesPerTree; ++a) {
      FQ_ASSIGN_OR_RETURN(const std::span<double> row, eq.n.row(kLeavesPerTree * t + a));
      n_rows[t - t0][a] = row.data();
    }
  }
  std::array<const std::uint8_t*, kTreeGroup> own{};
  for (std::size_t t = t0; t < t1; ++t) own[t - t0] = members.tree(t);
  unsigned seen = 0;  // every leaf read, or-ed: a value above 7 sets a high bit
  std::array<std::array<double, kLeavesPerTree>, kTreeGroup> r_t{};
  for (std::size_t i = 0; i < members.n_rows; ++i) {
    const double h = w.h[i];
    if (!(h > 0.0)) continue;
    for (std::size_t t = t0; t < t1; ++t) {
      const unsigned a = own[t - t0][i];
      seen |= a;
      r_t[t - t0][a & 7u] += w.z[i] * static_cast<double>(trees[t].alpha) * h;
    }
  }
  std::array<const std::uint8_t*, kColumnBlock> other{};
  for (std::size_t u0 = t0; u0 < n_trees; u0 += kColumnBlock) {
    const std::size_t u1 = std::min(n_trees, u0 + kColumnBlock);
    for (std::size_t u = u0; u < u1; ++u) other[u - u0] = members.tree(u);
    for (std::size_t i = 0; i < members.n_rows; ++i) {
      const double h = w.h[i];
      if (!(h > 0.0)) continue;
      for (std::size_t t = t0; t < t1; ++t) {
        double* row = n_rows[t - t0][own[t - t0][i] & 7u];
        const double* coef = alpha_tu.data() + (t - t0) * width - t0;
        for (std::size_t u = std::max(u0, t); u < u1; ++u) {
          const unsigned b = other[u - u0][i];
          seen |= b;
          row[kLeavesPerTree * u + (b & 7u)] += coef[u] * h;
        }
      }
    }
  }
  if (seen > 7) return fail(CoreError::internal("leaf membership value escaped 0..8"));
  for (std::size_t t = t0; t < t1; ++t) {
    for (std::size_t a = 0; a < kLeavesPerTree; ++a) eq.r[kLeavesPerTree * t + a] = r_t[t - t0][a];
  }
  return {};
}

// N[j][i] = N[i][j] for j > i, tile by tile.
void mirror_upper(DenseMatrix& n) {
  const std::size_t p = n.rows();
  double* v = n.values().data();
  for (std::size_t i0 = 0; i0 < p; i0 += kMirrorTile) {
    for (std::size_t j0 = i0; j0 < p; j0 += kMirrorTile) {
      for (std::size_t i = i0; i < std::min(p, i0 + kMirrorTile); ++i) {
        for (std::size_t j = std::max(j0, i + 1); j < std::min(p, j0 + kMirrorTile); ++j) v[j * p + i] = v[i * p + j];
      }
    }
  }
}

// θ0 + a (θ* - θ0), for a = 1, 1/2, 1/4, ... until the deviance at the
// candidate is finite and at most d0 + tol. OUT theta_a and raw_a hold the
// accepted candidate; none when every try failed.
Result<std::optional<double>> line_search(const loss::Loss& loss, std::span<const float> y,
                                          std::span<const float> weight, const LeafMembership& members,
                                          std::span<const ScaledTree> trees, float f0,
                                          std::optional<std::span<const float>> offset,
                                          std::span<const double> theta0, std::span<const double> theta_star,
                                          double d0, double tol, std::span<double> theta_a, std::span<float> raw_a) {
  if (theta0.size() != theta_star.size() || theta_a.size() != theta0.size()) {
    return fail(CoreError::internal("refit theta interpolation length mismatch"));
  }
  double a = 1.0;
  for (int attempt = 0; attempt < kLineSearchTries; ++attempt) {
    for (std::size_t j = 0; j < theta0.size(); ++j) theta_a[j] = theta0[j] + a * (theta_star[j] - theta0[j]);
    FQ_TRY(raw_from_theta(members, trees, theta_a, f0, offset, raw_a));
    // The loss refuses a deviance that is not finite as float32; that is a
    // failed try, not an error of the fit.
    const Result<float> da = loss.deviance(y, raw_a, weight);
    if (da && std::isfinite(*da) && static_cast<double>(*da) <= d0 + tol) return static_cast<double>(*da);
    a = a / 2.0;
  }
  return std::optional<double>{};
}

// Every leaf value becomes θ as float32; checked in full before any leaf is
// written.
Status write_leaves(std::span<const double> theta, std::vector<ScaledTree>& trees) {
  for (std::size_t t = 0; t < trees.size(); ++t) {
    for (std::size_t l = 0; l < kLeavesPerTree; ++l) {
      const std::size_t j = kLeavesPerTree * t + l;
      if (j >= theta.size()) return fail(CoreError::internal("refit theta write lookup escaped"));
      if (!representable_f32(theta[j])) {
        return fail(CoreError::invalid_input("refit leaf value is not finite/representable as f32"));
      }
    }
  }
  for (std::size_t t = 0; t < trees.size(); ++t) {
    for (std::size_t l = 0; l < kLeavesPerTree; ++l) {
      trees[t].tree.leaves[l] = static_cast<float>(theta[kLeavesPerTree * t + l]);
    }
  }
  return {};
}

// The monotone clamp of every tree; true when a leaf changed.
bool clamp_trees(std::vector<ScaledTree>& trees, std::span<const std::uint8_t> monotone) {
  bool changed = false;
  for (ScaledTree& st : trees) {
    LeafValues v = st.tree.leaves;
    clamp_monotone(v, st.tree.splits, static_cast<unsigned>(st.tree.splits.size()), monotone);
    if (v != st.tree.leaves) {
      st.tree.leaves = v;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Result<LeafMembership> leaf_membership(const data::BinnedMatrix& matrix, std::span<const ScaledTree> trees) {
  LeafMembership m;
  m.n_rows = matrix.n_rows;
  m.n_trees = trees.size();
  if (m.n_trees != 0 && m.n_rows > std::numeric_limits<std::size_t>::max() / m.n_trees) {
    return fail(CoreError::internal("leaf membership shape overflow"));
  }
  FQ_TRY(guard_alloc("leaf membership", [&] { m.leaf.resize(m.n_rows * m.n_trees); }));
  FQ_ASSIGN_OR_RETURN(const std::vector<BoundTree> bound, bind_trees(trees, matrix));
  FQ_TRY(par::for_each_chunk<kRowChunk>(m.n_rows, [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    for (std::size_t t = 0; t < m.n_trees; ++t) {
      const BoundTree& b = bound[t];
      std::uint8_t* out = m.leaf.data() + t * m.n_rows;
      for (std::size_t i = begin; i < end; ++i) {
        const unsigned leaf = b.leaf(i);
        if (leaf > 255) return fail(CoreError::internal("leaf index exceeded u8"));
        out[i] = static_cast<std::uint8_t>(leaf);
      }
    }
    return {};
  }));
  return m;
}

Result<NormalEquations> normal_equations(const LeafMembership& members, std::span<const ScaledTree> trees,
                                         const loss::GradHess& gh, std::span<const float> raw, float f0,
                                         std::optional<std::span<const float>> offset, float l2) {
  if (gh.g.size() != raw.size() || gh.h.size() != raw.size()) {
    return fail(CoreError::shape_mismatch("refit GradHess length does not match raw"));
  }
  FQ_TRY(check_membership(members, trees.size()));
  if (raw.size() != members.n_rows) return fail(CoreError::internal("leaf membership lookup escaped"));
  if (offset && offset->size() < members.n_rows) return fail(CoreError::internal("refit offset row escaped"));
  FQ_ASSIGN_OR_RETURN(const std::size_t p, column_count(trees.size()));
  NormalEquations eq;
  FQ_ASSIGN_OR_RETURN(eq.n, DenseMatrix::zeros(p, p, "refit normal matrix", "refit normal matrix shape overflow"));
  FQ_TRY(guard_alloc("refit rhs", [&] { eq.r.assign(p, 0.0); }));
  FQ_TRY(check_rows(gh, trees));
  FQ_ASSIGN_OR_RETURN(const WorkingResponse w, working_response(gh, raw, f0, offset));
  FQ_TRY(par::for_each(par::chunk_count(trees.size(), kTreeGroup), [&](std::size_t g) -> Status {
    return accumulate_group(g, members, trees, w, eq);
  }));
  mirror_upper(eq.n);
  const double ridge = static_cast<double>(l2);
  for (std::size_t j = 0; j < p; ++j) FQ_TRY(eq.n.add(j, j, ridge));
  return eq;
}

Result<RidgeSolution> solve_normal_equations(const DenseMatrix& n, std::span<const double> r) {
  const std::size_t p = n.rows();
  if (n.cols() != p || r.size() != p) return fail(CoreError::internal("matrix coordinate out of range"));
  double scale = 1.0;
  for (std::size_t j = 0; j < p; ++j) {
    FQ_ASSIGN_OR_RETURN(const double d, n.at(j, j));
    scale = std::max(scale, std::fabs(d));
  }
  FQ_ASSIGN_OR_RETURN(DenseMatrix a, DenseMatrix::zeros(p, p, "Cholesky factor", "refit normal matrix shape overflow"));
  for (const double jitter : kJitterLadder) {
    FQ_TRY(a.assign(n));
    const double shift = jitter * scale;
    for (std::size_t j = 0; j < p; ++j) FQ_TRY(a.add(j, j, shift));
    FQ_ASSIGN_OR_RETURN(const bool factored, cholesky_factor(a));
    if (!factored) continue;
    FQ_ASSIGN_OR_RETURN(std::vector<double> theta, cholesky_solve(a, r));
    return RidgeSolution{std::move(theta), jitter};
  }
  return fail(CoreError::invalid_input("refit normal equations are not positive definite"));
}

Result<std::vector<double>> collect_leaf_theta(std::span<const ScaledTree> trees) {
  FQ_ASSIGN_OR_RETURN(const std::size_t p, column_count(trees.size()));
  std::vector<double> theta;
  FQ_TRY(guard_alloc("refit theta", [&] { theta.resize(p); }));
  for (std::size_t t = 0; t < trees.size(); ++t) {
    for (std::size_t l = 0; l < kLeavesPerTree; ++l) {
      theta[kLeavesPerTree * t + l] = static_cast<double>(trees[t].tree.leaves[l]);
    }
  }
  return theta;
}

Status raw_from_theta(const LeafMembership& members, std::span<const ScaledTree> trees, std::span<const double> theta,
                      float f0, std::optional<std::span<const float>> offset, std::span<float> raw) {
  FQ_TRY(check_membership(members, trees.size()));
  FQ_ASSIGN_OR_RETURN(const std::size_t p, column_count(trees.size()));
  if (theta.size() != p) return fail(CoreError::internal("refit theta length mismatch"));
  if (raw.size() != members.n_rows) return fail(CoreError::internal("refit raw write escaped"));
  if (offset && offset->size() < members.n_rows) return fail(CoreError::internal("refit offset row escaped"));
  std::vector<double> alpha;
  FQ_TRY(guard_alloc("refit raw", [&] { alpha.resize(trees.size()); }));
  for (std::size_t t = 0; t < trees.size(); ++t) alpha[t] = static_cast<double>(trees[t].alpha);
  // Tree by tree over a block of rows: each row still adds its trees in
  // order, and each tree's leaves are read in one run.
  return par::for_each_chunk<kRowChunk>(members.n_rows, [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    std::array<double, kRawBlock> acc;
    unsigned seen = 0;
    bool ok = true;
    for (std::size_t b0 = begin; b0 < end; b0 += kRawBlock) {
      const std::size_t len = std::min(end, b0 + kRawBlock) - b0;
      for (std::size_t k = 0; k < len; ++k) acc[k] = base_of(f0, offset, b0 + k);
      for (std::size_t t = 0; t < members.n_trees; ++t) {
        const std::uint8_t* col = members.tree(t) + b0;
        const double* theta_t = theta.data() + kLeavesPerTree * t;
        const double alpha_t = alpha[t];
        for (std::size_t k = 0; k < len; ++k) {
          seen |= col[k];
          acc[k] += alpha_t * theta_t[col[k] & 7u];
        }
      }
      for (std::size_t k = 0; k < len; ++k) {
        ok &= representable_f32(acc[k]);
        raw[b0 + k] = static_cast<float>(acc[k]);
      }
    }
    if (seen > 7) return fail(CoreError::internal("leaf membership value escaped 0..8"));
    if (!ok) return fail(CoreError::invalid_input("refit raw score is not finite/representable as f32"));
    return {};
  });
}

Status fully_corrective_refit(float l2, std::uint32_t max_iter, const loss::Loss& loss, std::span<const float> y,
                              std::span<const float> weight, std::optional<std::span<const float>> offset, float f0,
                              const data::BinnedMatrix& matrix, std::span<const std::uint8_t> monotone,
                              std::vector<ScaledTree>& trees, std::span<float> raw) {
  if (trees.empty()) return {};
  if (raw.size() != matrix.n_rows) return fail(CoreError::internal("refit raw write escaped"));
  if (offset && offset->size() < matrix.n_rows) return fail(CoreError::internal("refit offset row escaped"));
  FQ_ASSIGN_OR_RETURN(const LeafMembership members, leaf_membership(matrix, trees));
  FQ_ASSIGN_OR_RETURN(const std::size_t p, column_count(trees.size()));
  std::vector<float> raw_a;
  std::vector<double> theta_a;
  FQ_TRY(guard_alloc("refit raw", [&] { raw_a.resize(raw.size()); }));
  FQ_TRY(guard_alloc("refit theta interpolation", [&] { theta_a.resize(p); }));
  loss::GradHess gh;
  for (std::uint32_t iteration = 0; iteration < max_iter; ++iteration) {
    FQ_TRY(loss.grad_hess(y, raw, weight, gh));
    FQ_ASSIGN_OR_RETURN(const NormalEquations eq, normal_equations(members, trees, gh, raw, f0, offset, l2));
    FQ_ASSIGN_OR_RETURN(const RidgeSolution star, solve_normal_equations(eq.n, eq.r));
    FQ_ASSIGN_OR_RETURN(const std::vector<double> theta0, collect_leaf_theta(trees));
    FQ_ASSIGN_OR_RETURN(const float d0_f32, loss.deviance(y, raw, weight));
    const double d0 = static_cast<double>(d0_f32);
    const double tol = 1e-10 * (1.0 + std::fabs(d0));
    FQ_ASSIGN_OR_RETURN(const std::optional<double> da, line_search(loss, y, weight, members, trees, f0, offset, theta0,
                                                                   star.theta, d0, tol, theta_a, raw_a));
    if (!da) break;
    FQ_TRY(write_leaves(theta_a, trees));
    std::copy(raw_a.begin(), raw_a.end(), raw.begin());
    if (std::fabs(d0 - *da) <= tol) break;
  }
  if (monotone.empty() || !clamp_trees(trees, monotone)) return {};
  FQ_ASSIGN_OR_RETURN(const std::vector<double> theta, collect_leaf_theta(trees));
  FQ_TRY(raw_from_theta(members, trees, theta, f0, offset, raw_a));
  if (raw_a.size() != raw.size()) return fail(CoreError::internal("refit raw length changed after monotone clamp"));
  std::copy(raw_a.begin(), raw_a.end(), raw.begin());
  return {};
}

}  // namespace fq::engine
