// The fully corrective ridge refit: all leaf values of an ensemble solved
// together.
//
// Greedy boosting fixes each leaf once, when its tree is grown. The refit
// keeps every tree's splits and alpha and re-solves the leaf values of all
// trees at once by penalised Newton (iteratively reweighted least squares) on
// the true loss, with a ridge penalty l2 on the values themselves:
//
//   θ: 8 entries per tree, θ[8t + l] = leaf l of tree t (slots beyond a
//      tree's 2^depth leaves get no rows and solve to 0);
//   raw_i = base_i + Σ_t alpha_t θ[8t + leaf(i, t)],  base_i = f0 + offset_i;
//   each iteration solves (N + l2 I) θ* = r with, for rows with h_i > 0,
//   z_i = raw_i - base_i - g_i / h_i,  r[c_t] += z_i alpha_t h_i,
//   N[c_t][c_u] += alpha_t alpha_u h_i  (c_t = 8t + leaf(i, t)),
//
// by Cholesky with a diagonal jitter ladder, then moves from the current θ0
// toward θ* by a damped line search on the deviance (at most 32 halvings).
// After the last iteration a monotone clamp keeps constrained trees ordered.
//
// Order of summation of N and r: each entry is summed over the rows in
// increasing row order, exactly as the formula reads. The assembly runs one
// task per group of 8 trees t, which owns the rows c_t of N (columns of
// trees u >= t; the lower triangle is mirrored afterwards) and the entries
// of r, and walks the rows in order; no entry is ever summed from partial
// results, so N and r are bit for bit those of a single sequential pass, for
// any thread count. (Partial matrices per row chunk would cost P² doubles
// per chunk: 512 MB each at 1,000 trees.)
//
// Cost per iteration: O(n_rows · T²) to assemble, O((8T)³) to factor; N and
// the factor hold (8T)² doubles each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/cholesky.h"
#include "core/engine/model.h"
#include "core/error.h"
#include "core/loss/grad_hess.h"
#include "core/loss/loss.h"

namespace fq::engine {

// Every row's leaf in every tree, computed once per refit. Tree by tree:
// the passes over it (assembly, raw rebuild) stream one tree's leaves over
// consecutive rows.
struct LeafMembership {
  std::size_t n_rows = 0;
  std::size_t n_trees = 0;
  std::vector<std::uint8_t> leaf;  // leaf[t * n_rows + i]

  const std::uint8_t* tree(std::size_t t) const { return leaf.data() + t * n_rows; }
};

// Walks every tree on every row of `matrix`.
Result<LeafMembership> leaf_membership(const data::BinnedMatrix& matrix, std::span<const ScaledTree> trees);

struct NormalEquations {
  DenseMatrix n;          // P x P, P = 8 · trees, ridge included
  std::vector<double> r;  // P
};

// N + l2 I and r at the current raw scores and their g, h (one per row).
Result<NormalEquations> normal_equations(const LeafMembership& members, std::span<const ScaledTree> trees,
                                         const loss::GradHess& gh, std::span<const float> raw, float f0,
                                         std::optional<std::span<const float>> offset, float l2);

struct RidgeSolution {
  std::vector<double> theta;
  double jitter = 0.0;  // the rung of the ladder that factored: 0, 1e-12, 1e-10 or 1e-8
};

// Solves n θ = r: Cholesky of n + jitter · scale · I, scale = max(1,
// max_j |n_jj|), for jitter 0, 1e-12, 1e-10, 1e-8 in turn; when no rung
// factors, `InvalidInput` "refit normal equations are not positive definite".
Result<RidgeSolution> solve_normal_equations(const DenseMatrix& n, std::span<const double> r);

// θ of the trees' current leaf values.
Result<std::vector<double>> collect_leaf_theta(std::span<const ScaledTree> trees);

// OUT raw[i] = base_i + Σ_t alpha_t θ[8t + leaf(i, t)], left to right in
// float64, stored as float32 (beyond the float32 range: `InvalidInput`).
Status raw_from_theta(const LeafMembership& members, std::span<const ScaledTree> trees, std::span<const double> theta,
                      float f0, std::optional<std::span<const float>> offset, std::span<float> raw);

// Refits the leaf values of `trees` (IN-OUT) and `raw` (IN-OUT, one per
// matrix row, the raw scores of the ensemble on the matrix) for at most
// `max_iter` iterations. `monotone` holds one direction code per axis, empty
// when nothing is constrained. An ensemble without trees is left as it is.
//
// A line-search candidate whose deviance cannot be formed (the loss refuses
// it as not finite/representable) counts as a failed try, like a finite one
// that is too high: only finite candidates are accepted.
Status fully_corrective_refit(float l2, std::uint32_t max_iter, const loss::Loss& loss, std::span<const float> y,
                              std::span<const float> weight, std::optional<std::span<const float>> offset, float f0,
                              const data::BinnedMatrix& matrix, std::span<const std::uint8_t> monotone,
                              std::vector<ScaledTree>& trees, std::span<float> raw);

}  // namespace fq::engine
