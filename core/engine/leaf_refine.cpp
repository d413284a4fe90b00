#include "core/engine/leaf_refine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/model.h"
#include "core/engine/profile.h"
#include "core/engine/score.h"
#include "core/format.h"
#include "core/loss/objective.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

constexpr double kF32Max = static_cast<double>(std::numeric_limits<float>::max());

// NaN fails too.
bool representable_f32(double v) { return std::fabs(v) <= kF32Max; }

// Refinement ends once no leaf would move by more than this.
constexpr float kMinDelta = 1e-7f;

// Rows per task of the per-row passes (membership walk, gather, raw fill).
// Those passes sum nothing across rows, so the split cannot change a bit; it
// is fixed anyway, like every chunk size of the core.
constexpr std::size_t kRowChunk = 65536;

CoreError raw_not_representable() {
  return CoreError::invalid_input("leaf refinement raw is not finite/representable");
}

// The leaf of every training row, in training-row order.
Result<std::vector<std::uint8_t>> training_leaves(const data::BinnedMatrix& matrix, const ObliviousTree& tree,
                                                  std::span<const std::uint32_t> rows, std::size_t n_leaves,
                                                  std::optional<std::span<const std::uint8_t>> leaf_map) {
  std::vector<std::uint8_t> members;
  std::vector<ScaledTree> unscaled;
  FQ_TRY(guard_alloc("leaf refinement membership gather", [&] {
    members.resize(rows.size());
    if (!leaf_map) unscaled.push_back(ScaledTree{1.0f, tree});
  }));
  if (leaf_map) {
    const std::span<const std::uint8_t> map = *leaf_map;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (rows[k] >= map.size()) {
        return fail(CoreError::internal("leaf refinement precomputed membership row escaped"));
      }
      const std::uint8_t leaf = map[rows[k]];
      if (leaf >= n_leaves) return fail(CoreError::internal("leaf refinement precomputed membership escaped"));
      members[k] = leaf;
    }
    return members;
  }
  FQ_ASSIGN_OR_RETURN(const std::vector<BoundTree> bound, bind_trees(unscaled, matrix));
  const BoundTree& walk = bound.front();
  FQ_TRY(par::for_each_chunk<kRowChunk>(rows.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    for (std::size_t k = begin; k < end; ++k) {
      if (rows[k] >= matrix.n_rows) return fail(CoreError::internal("leaf refinement membership escaped"));
      const unsigned leaf = walk.leaf(rows[k]);
      if (leaf > 255) return fail(CoreError::internal("leaf refinement membership exceeded u8"));
      if (leaf >= n_leaves) return fail(CoreError::internal("leaf refinement membership leaf escaped"));
      members[k] = static_cast<std::uint8_t>(leaf);
    }
    return {};
  }));
  return members;
}

// y, weight and base raw of the training rows, contiguous, in row order.
struct Gathered {
  std::vector<float> y;
  std::vector<float> weight;
  std::vector<float> base;
};

Result<Gathered> gather_training_rows(std::span<const float> y, std::span<const float> weight,
                                      std::span<const float> base, std::span<const std::uint32_t> rows) {
  Gathered out;
  FQ_TRY(guard_alloc("leaf refinement subset gather", [&] {
    out.y.resize(rows.size());
    out.weight.resize(rows.size());
    out.base.resize(rows.size());
  }));
  FQ_TRY(par::for_each_chunk<kRowChunk>(rows.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    for (std::size_t k = begin; k < end; ++k) {
      const std::uint32_t r = rows[k];
      if (r >= y.size() || r >= weight.size()) {
        return fail(CoreError::internal("leaf refinement subset gather row escaped"));
      }
      if (r >= base.size()) return fail(CoreError::internal("leaf refinement base_raw row escaped"));
      out.y[k] = y[r];
      out.weight[k] = weight[r];
      out.base[k] = base[r];
    }
    return {};
  }));
  return out;
}

// OUT raw[k] = base[k] + v[leaf[k]], formed in float64, stored as float32.
Status fill_raw(std::span<const float> base, std::span<const std::uint8_t> members, const LeafValues& v,
                std::span<float> raw) {
  if (members.size() != base.size() || raw.size() != base.size()) {
    return fail(CoreError::internal("leaf refinement contiguous fill length mismatch"));
  }
  return par::for_each_chunk<kRowChunk>(base.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    bool ok = true;
    for (std::size_t k = begin; k < end; ++k) {
      // Members were checked below the leaf count (at most 8) when built.
      const double x = static_cast<double>(base[k]) + static_cast<double>(v[members[k] & 7u]);
      ok &= representable_f32(x);
      raw[k] = static_cast<float>(x);
    }
    if (!ok) return fail(raw_not_representable());
    return {};
  });
}

// IN-OUT raw[rows[k]] = base[rows[k]] + v[leaf[k]] for the training rows,
// formed in float64; the other rows are not touched.
Status set_training_raw(std::span<const float> base, std::span<const std::uint32_t> rows,
                        std::span<const std::uint8_t> members, const LeafValues& v, std::span<float> raw) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t r = rows[k];
    if (r >= raw.size()) return fail(CoreError::internal("leaf refinement out row escaped"));
    if (r >= base.size()) return fail(CoreError::internal("leaf refinement base_raw row escaped"));
    const double x = static_cast<double>(base[r]) + static_cast<double>(v[members[k] & 7u]);
    if (!representable_f32(x)) return fail(raw_not_representable());
    raw[r] = static_cast<float>(x);
  }
  return {};
}

// G and H per leaf over the gathered rows, float64 in row order.
Result<loss::LeafSums> gathered_leaf_sums(const loss::GradHess& gh, std::span<const std::uint8_t> members) {
  if (gh.g.size() < members.size()) return fail(CoreError::internal("leaf refinement gradient row escaped"));
  if (gh.h.size() < members.size()) return fail(CoreError::internal("leaf refinement hessian row escaped"));
  loss::LeafSums sums;
  for (std::size_t k = 0; k < members.size(); ++k) {
    const std::uint8_t leaf = members[k];
    if (leaf >= sums.g.size()) return fail(CoreError::internal("leaf refinement g leaf escaped"));
    sums.g[leaf] += static_cast<double>(gh.g[k]);
    sums.h[leaf] += static_cast<double>(gh.h[k]);
  }
  return sums;
}

// What both paths share: the tree's shape and the settings of the steps.
struct RefineSetup {
  std::uint8_t steps;
  std::uint8_t backtracks;
  std::size_t n_leaves;
  const ObliviousTree& tree;
  std::span<const std::uint8_t> monotone;
  const LeafParams& params;
  std::string_view g_lookup_escaped;  // the path's own guard text
};

// The step of every reachable leaf; the others stay 0.
Result<LeafValues> leaf_deltas(const loss::LeafSums& sums, const RefineSetup& s) {
  LeafValues delta{};
  for (std::size_t l = 0; l < s.n_leaves; ++l) {
    if (l >= sums.g.size() || l >= delta.size()) return fail(CoreError::internal(std::string(s.g_lookup_escaped)));
    FQ_ASSIGN_OR_RETURN(delta[l], incremental_leaf_delta(sums.g[l], sums.h[l], s.params));
  }
  return delta;
}

bool any_moves(const LeafValues& delta) {
  return std::any_of(delta.begin(), delta.end(), [](float d) { return std::fabs(d) > kMinDelta; });
}

// v + a * delta on the reachable leaves, formed in float64; the leaves
// beyond the tree's depth keep their values.
Result<LeafValues> candidate(const LeafValues& v, const LeafValues& delta, float a, std::size_t n_leaves) {
  LeafValues c = v;
  for (std::size_t l = 0; l < n_leaves && l < c.size(); ++l) {
    const double x = static_cast<double>(v[l]) + static_cast<double>(a) * static_cast<double>(delta[l]);
    if (!representable_f32(x)) {
      return fail(CoreError::invalid_input("leaf refinement value is not finite/representable"));
    }
    c[l] = static_cast<float>(x);
  }
  return c;
}

// The damped Newton steps of both paths, on the leaf values `v` (IN-OUT)
// whose training deviance is `current`:
//   sums(step) -> Result<LeafSums>       G and H at the current values
//   deviance_of(candidate) -> Result<double>
//   accept(candidate) -> Status          moves the current raw scores there
template <class Sums, class DevianceOf, class Accept>
Status refine_steps(const RefineSetup& s, LeafValues& v, double current, Sums&& sums, DevianceOf&& deviance_of,
                    Accept&& accept) {
  const auto depth = static_cast<unsigned>(s.tree.splits.size());
  for (unsigned step = 0; step < s.steps; ++step) {
    FQ_ASSIGN_OR_RETURN(const loss::LeafSums gh_sums, sums(step));
    FQ_ASSIGN_OR_RETURN(const LeafValues delta, leaf_deltas(gh_sums, s));
    if (!any_moves(delta)) return {};
    bool accepted = false;
    float a = 1.0f;
    for (unsigned attempt = 0; attempt < s.backtracks && !accepted; ++attempt) {
      FQ_ASSIGN_OR_RETURN(LeafValues c, candidate(v, delta, a, s.n_leaves));
      clamp_monotone(c, s.tree.splits, depth, s.monotone);
      FQ_ASSIGN_OR_RETURN(const double d, deviance_of(c));
      if (d < current) {
        FQ_TRY(accept(c));
        v = c;
        current = d;
        accepted = true;
      } else {
        a = a * 0.5f;
      }
    }
    if (!accepted) return {};
  }
  return {};
}

// Every loss but squared error: loss passes over the gathered rows.
Status refine_general(const RefineSetup& s, const loss::Loss& loss, std::span<const float> y,
                      std::span<const float> weight, std::span<const float> base_raw,
                      std::span<const std::uint32_t> rows, std::span<const std::uint8_t> members, LeafValues& v) {
  FQ_ASSIGN_OR_RETURN(const Gathered g, gather_training_rows(y, weight, base_raw, rows));
  std::vector<float> raw;
  std::vector<float> trial;
  FQ_TRY(guard_alloc("leaf refinement subset gather", [&] {
    raw.resize(rows.size());
    trial.resize(rows.size());
  }));
  FQ_TRY(fill_raw(g.base, members, v, raw));
  loss::GradHess gh;
  double current = 0.0;
  {
    prof::Scope phase("refine.init_dev");
    FQ_ASSIGN_OR_RETURN(const float d, loss.grad_hess_and_deviance(g.y, raw, g.weight, gh));
    current = static_cast<double>(d);
  }
  const auto sums = [&](unsigned step) -> Result<loss::LeafSums> {
    // The first step reuses the gradients of the initial deviance pass.
    if (step > 0) {
      prof::Scope phase("refine.grad_hess");
      FQ_TRY(loss.grad_hess(g.y, raw, g.weight, gh));
    }
    prof::Scope phase("refine.aggregate");
    return gathered_leaf_sums(gh, members);
  };
  const auto deviance_of = [&](const LeafValues& c) -> Result<double> {
    prof::Scope phase("refine.backtrack_eval");
    FQ_TRY(fill_raw(g.base, members, c, trial));
    FQ_ASSIGN_OR_RETURN(const float d, loss.deviance(g.y, trial, g.weight));
    return static_cast<double>(d);
  };
  const auto accept = [&](const LeafValues&) -> Status {
    raw.swap(trial);
    return {};
  };
  return refine_steps(s, v, current, sums, deviance_of, accept);
}

// The squared-error deviance as a function of the leaf values:
// D(v) = Σ_l A_l + B_l v_l + ½ W_l v_l², exact because every row of leaf l
// moves by the same v_l.
struct QuadraticDeviance {
  std::array<double, 8> a{};
  std::array<double, 8> b{};
  std::array<double, 8> w{};

  double at(const LeafValues& v, std::size_t n_leaves) const {
    double d = 0.0;
    for (std::size_t l = 0; l < n_leaves && l < v.size(); ++l) {
      const double x = static_cast<double>(v[l]);
      d += a[l] + b[l] * x + 0.5 * w[l] * (x * x);
    }
    return d;
  }
};

// One pass over the training rows: d = base - y, W = Σ w, B = Σ w d,
// A = Σ ½ w d², in float64, in row order.
Result<QuadraticDeviance> quadratic_deviance(std::span<const float> y, std::span<const float> weight,
                                             std::span<const float> base, std::span<const std::uint32_t> rows,
                                             std::span<const std::uint8_t> members) {
  QuadraticDeviance q;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t r = rows[k];
    if (r >= weight.size()) return fail(CoreError::internal("se refine weight row escaped"));
    if (r >= base.size()) return fail(CoreError::internal("se refine base row escaped"));
    const std::uint8_t leaf = members[k];
    if (leaf >= q.b.size()) return fail(CoreError::internal("se refine B leaf escaped"));
    if (r >= y.size()) return fail(CoreError::internal("se refine y row escaped"));
    const double d = static_cast<double>(base[r]) - static_cast<double>(y[r]);
    const double w = static_cast<double>(weight[r]);
    q.w[leaf] += w;
    q.b[leaf] += w * d;
    q.a[leaf] += 0.5 * w * (d * d);
  }
  return q;
}

// Squared error: one pass builds the quadratic; each step aggregates the
// gradients once and the line search never visits a row.
Status refine_squared_error(const RefineSetup& s, const loss::Loss& loss, std::span<const float> y,
                            std::span<const float> weight, std::span<const float> base_raw,
                            std::span<const std::uint32_t> rows, std::span<const std::uint8_t> members,
                            LeafValues& v) {
  // Full-length, as the loss's aggregate indexes rows absolutely; rows
  // outside the training set keep their base score and are never read.
  std::vector<float> raw;
  FQ_TRY(guard_alloc("leaf refinement subset gather", [&] { raw.assign(base_raw.begin(), base_raw.end()); }));
  FQ_TRY(set_training_raw(base_raw, rows, members, v, raw));
  FQ_ASSIGN_OR_RETURN(const QuadraticDeviance q, quadratic_deviance(y, weight, base_raw, rows, members));
  double current = 0.0;
  {
    prof::Scope phase("refine.init_dev");
    current = q.at(v, s.n_leaves);
  }
  loss::GradHess scratch;
  const auto sums = [&](unsigned) -> Result<loss::LeafSums> {
    prof::Scope phase("refine.grad_hess");
    return loss.grad_hess_aggregate(y, raw, weight, rows, members, scratch);
  };
  const auto deviance_of = [&](const LeafValues& c) -> Result<double> {
    prof::Scope phase("refine.backtrack_eval");
    return q.at(c, s.n_leaves);
  };
  const auto accept = [&](const LeafValues& c) -> Status { return set_training_raw(base_raw, rows, members, c, raw); };
  return refine_steps(s, v, current, sums, deviance_of, accept);
}

}  // namespace

Result<float> incremental_leaf_delta(double g, double h, const LeafParams& params) {
  const double step = newton_step(g, h, params) * params.eta;
  if (!representable_f32(step)) {
    return fail(CoreError::invalid_input("leaf refinement step is not finite/representable"));
  }
  return static_cast<float>(step);
}

Status refine_tree_leaves_after_grow(std::uint8_t steps, std::uint8_t backtracks, const loss::Loss& loss,
                                     std::span<const float> y, std::span<const float> weight,
                                     std::span<const float> base_raw, const data::BinnedMatrix& matrix,
                                     std::span<const std::uint32_t> train_rows,
                                     std::span<const std::uint8_t> monotone, ObliviousTree& tree,
                                     const LeafParams& params,
                                     std::optional<std::span<const std::uint8_t>> leaf_map) {
  if (steps == 0 || train_rows.empty()) return {};
  if (base_raw.size() != matrix.n_rows) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("leaf refinement base_raw len ", base_raw.size(), " != n_rows ", matrix.n_rows)));
  }
  // A depth above 3 has more leaves than a tree stores; the leaf guards
  // report it.
  const std::size_t n_leaves = std::size_t{1} << std::min<std::size_t>(tree.splits.size(), 4);
  std::vector<std::uint8_t> members;
  {
    prof::Scope phase("refine.members");
    FQ_ASSIGN_OR_RETURN(members, training_leaves(matrix, tree, train_rows, n_leaves, leaf_map));
  }
  const bool squared_error = loss.objective_tag().loss == loss::LossId::SquaredError;
  const RefineSetup setup{steps,    backtracks, n_leaves,
                          tree,     monotone,   params,
                          squared_error ? "se refine g lookup escaped" : "leaf refinement g lookup escaped"};
  LeafValues v = tree.leaves;
  if (squared_error) {
    FQ_TRY(refine_squared_error(setup, loss, y, weight, base_raw, train_rows, members, v));
  } else {
    FQ_TRY(refine_general(setup, loss, y, weight, base_raw, train_rows, members, v));
  }
  tree.leaves = v;
  return {};
}

}  // namespace fq::engine
