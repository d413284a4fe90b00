// The fully corrective refit and leaf refinement, on the thread team.
//
// Refit: 100,000 rows x 20 axes of 32 bins, ensembles of 200 and 1,000
// random depth-3 trees; per ensemble the seconds of the membership walk, of
// one assembly of the normal equations (O(rows · trees²)) and of one
// Cholesky solve with its jitter ladder (O((8 · trees)³)), then of a whole
// one-iteration refit on squared error (ensembles of at most 200 trees).
// Assembly and factor are the best of three runs up to 300 trees.
// Refinement: 1,000,000 rows, Poisson, 2 steps of a depth-3 tree, with the
// learner's leaf map and without it (walking the tree).
//
//   build/core/bench_refit [threads] [refit rows] [trees ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/threads.h"
#include "core/engine/leaf_refine.h"
#include "core/engine/ridge_refit.h"
#include "core/loss/log_link.h"
#include "core/loss/squared_error.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Unwraps a Result, moving its value out; on error prints the label with the rendered error and
// ends the process with status 1.
template <class T>
T ok_or_exit(fq::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().render().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The same check for calls that return only a Status.
void ok_or_exit(const fq::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().render().c_str());
    std::exit(1);
  }
}

// Builds a matrix whose bin codes are uniform over 0..n_bins-1 and unrelated to the borders; each
// axis grid gets n_bins-2 borders and reports n_bins bins.
fq::data::BinnedMatrix make_matrix(std::size_t n_rows, std::size_t n_axes, std::uint16_t n_bins, std::mt19937_64& gen) {
  fq::data::BinnedMatrix m;
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  std::uniform_int_distribution<int> bin(0, n_bins - 1);
  for (std::size_t a = 0; a < n_axes; ++a) {
    fq::data::BorderGrid grid;
    // With 32 bins k runs 0..29, giving 30 borders.
    for (int k = 0; k + 2 < n_bins; ++k) grid.borders.push_back(static_cast<float>(k));
    grid.n_bins = n_bins;
    std::vector<std::uint8_t> col(n_rows);
    // Codes are stored as uint8, so n_bins above 256 would not fit.
    for (auto& b : col) b = static_cast<std::uint8_t>(bin(gen));
    m.data.push_back(std::move(col));
    m.grids.push_back(std::move(grid));
    m.provenance.push_back({static_cast<fq::data::FeatureId>(a), fq::data::AxisKind::numeric()});
  }
  return m;
}

// Draws three splits on distinct axes by rejection, each with a threshold bin in 1..n_bins-2 and a
// random flag, then fills every leaf with small normal values; fewer than three axes would keep
// the loop from ending.
fq::engine::ObliviousTree random_tree(std::size_t n_axes, std::uint16_t n_bins, std::mt19937_64& gen) {
  std::uniform_int_distribution<std::uint32_t> axis(0, static_cast<std::uint32_t>(n_axes - 1));
  std::uniform_int_distribution<int> bin(1, n_bins - 2);
  std::normal_distribution<float> leaf;
  fq::engine::ObliviousTree tree;
  while (tree.splits.size() < 3) {
    const std::uint32_t a = axis(gen);
    bool used = false;
    // Rejects an axis already used by an earlier split of this tree.
    for (const auto& s : tree.splits) used = used || s.axis == a;
    if (!used) tree.splits.push_back({a, static_cast<std::uint8_t>(bin(gen)), (gen() & 1) != 0});
  }
  tree.depth = 3;
  for (float& v : tree.leaves) v = 0.05f * leaf(gen);
  return tree;
}

// Times the refit pipeline per ensemble size: leaf membership, then normal-equation assembly and
// solve from gradients taken at the ensemble's own raw scores, then one whole refit when the
// ensemble has at most full_max trees.
void bench_refit(std::size_t n_rows, const std::vector<std::size_t>& tree_counts, std::size_t full_max) {
  constexpr std::size_t kAxes = 20;
  constexpr std::uint16_t kBins = 32;
  std::mt19937_64 gen(1);
  const fq::data::BinnedMatrix matrix = make_matrix(n_rows, kAxes, kBins, gen);
  std::normal_distribution<float> normal;
  std::vector<float> y(n_rows), w(n_rows, 1.0f);
  for (float& v : y) v = normal(gen);
  const fq::loss::SquaredError se;
  std::printf("refit, %zu rows x %zu axes, depth-3 trees\n", n_rows, kAxes);
  std::printf("%8s %12s %12s %12s %14s\n", "trees", "members s", "assembly s", "factor s", "refit(1 it) s");
  for (const std::size_t n_trees : tree_counts) {
    std::vector<fq::engine::ScaledTree> trees;
    // Every tree enters with scale 1.0.
    for (std::size_t t = 0; t < n_trees; ++t) trees.push_back({1.0f, random_tree(kAxes, kBins, gen)});
    std::vector<float> raw(n_rows);
    auto t0 = Clock::now();
    const fq::engine::LeafMembership members = ok_or_exit(fq::engine::leaf_membership(matrix, trees), "membership");
    const double members_s = seconds_since(t0);
    const std::vector<double> theta = ok_or_exit(fq::engine::collect_leaf_theta(trees), "theta");
    // Raw scores come from the trees' current leaf values with zero base, so grad_hess is
    // evaluated at the ensemble's own prediction.
    ok_or_exit(fq::engine::raw_from_theta(members, trees, theta, 0.0f, std::nullopt, raw), "raw");
    fq::loss::GradHess gh;
    ok_or_exit(se.grad_hess(y, raw, w, gh), "grad_hess");
    // Best of three where a run is short.
    const int repeats = n_trees <= 300 ? 3 : 1;
    // Start at a huge value so the first run always becomes the minimum.
    double assembly_s = 1e300;
    double factor_s = 1e300;
    fq::engine::RidgeSolution s;
    for (int rep = 0; rep < repeats; ++rep) {
      t0 = Clock::now();
      const fq::engine::NormalEquations eq =
          ok_or_exit(fq::engine::normal_equations(members, trees, gh, raw, 0.0f, std::nullopt, 1.0f), "assembly");
      assembly_s = std::min(assembly_s, seconds_since(t0));
      t0 = Clock::now();
      // The last solve's result is kept so its jitter can be printed with the row.
      s = ok_or_exit(fq::engine::solve_normal_equations(eq.n, eq.r), "solve");
      factor_s = std::min(factor_s, seconds_since(t0));
    }
    // A dash is printed when the ensemble exceeds full_max and the whole refit is skipped.
    std::string full = "-";
    if (n_trees <= full_max) {
      t0 = Clock::now();
      ok_or_exit(fq::engine::fully_corrective_refit(1.0f, 1, se, y, w, std::nullopt, 0.0f, matrix, {}, trees, raw),
                 "refit");
      full = std::to_string(seconds_since(t0));
    }
    std::printf("%8zu %12.3f %12.3f %12.3f %14s   (jitter %g)\n", n_trees, members_s, assembly_s, factor_s,
                full.c_str(), s.jitter);
  }
}

// Times two refinement steps of one random tree over 8 axes of 64 bins, with Poisson counts of
// mean 0.8, a noisy base around -0.2 and every row selected, once with a precomputed leaf map and
// once without.
void bench_refine(std::size_t n_rows) {
  constexpr std::size_t kAxes = 8;
  constexpr std::uint16_t kBins = 64;
  std::mt19937_64 gen(2);
  const fq::data::BinnedMatrix matrix = make_matrix(n_rows, kAxes, kBins, gen);
  std::poisson_distribution<int> count(0.8);
  std::normal_distribution<float> normal;
  std::vector<float> y(n_rows), w(n_rows, 1.0f), base(n_rows);
  for (float& v : y) v = static_cast<float>(count(gen));
  for (float& v : base) v = 0.2f * normal(gen) - 0.2f;
  std::vector<std::uint32_t> rows(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) rows[i] = static_cast<std::uint32_t>(i);
  const fq::engine::ObliviousTree grown = random_tree(kAxes, kBins, gen);
  std::vector<std::uint8_t> leaf_map(n_rows);
  // The leaf index sets bit d when split d sends the row low; low on splits 0 and 2 gives 1 + 4 =
  // 5, so indices stay in 0..7.
  for (std::size_t i = 0; i < n_rows; ++i) {
    unsigned leaf = 0;
    for (std::size_t d = 0; d < 3; ++d) leaf |= unsigned{grown.splits[d].goes_low(matrix.data[grown.splits[d].axis][i])} << d;
    leaf_map[i] = static_cast<std::uint8_t>(leaf);
  }
  const fq::loss::Poisson poisson;
  const fq::engine::LeafParams params{1.0, 0.0, 0.1, 0.7};
  std::printf("leaf refinement, Poisson, %zu rows, 2 steps, depth 3\n", n_rows);
  for (const bool with_map : {true, false}) {
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      // Copied from the grown tree each repetition, so every run refines the same starting leaves.
      fq::engine::ObliviousTree tree = grown;
      std::optional<std::span<const std::uint8_t>> map;
      // Without a map the optional stays empty and refinement has to walk the tree per row.
      if (with_map) map = std::span<const std::uint8_t>(leaf_map);
      const auto t0 = Clock::now();
      ok_or_exit(fq::engine::refine_tree_leaves_after_grow(2, 4, poisson, y, w, base, matrix, rows, {}, tree, params, map),
                 "refine");
      best = std::min(best, seconds_since(t0));
    }
    std::printf("  %-26s %8.4f s (best of 3)\n", with_map ? "with the learner's leaf map" : "walking the tree", best);
  }
}

}  // namespace

// Arguments are the thread count, the refit row count, then any number of tree counts from the
// third on; with none, ensembles of 200 and 1,000 trees are used.
int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2;
  const std::size_t refit_rows = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  std::vector<std::size_t> tree_counts;
  for (int k = 3; k < argc; ++k) tree_counts.push_back(std::strtoul(argv[k], nullptr, 10));
  if (tree_counts.empty()) tree_counts = {200, 1000};
  // Held until main returns, so both benchmarks run with exactly this thread count.
  const auto scope = fq::bench::exactly_threads(threads);
  std::printf("threads: %zu\n", threads);
  // Refinement always uses 1,000,000 rows; the whole refit is limited to ensembles of at most 200
  // trees.
  bench_refine(1000000);
  bench_refit(refit_rows, tree_counts, 200);
  return 0;
}
