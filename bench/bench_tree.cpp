// The tree learner over 1,000,000 rows x 32 axes, unit weights, with 1 and 2
// threads: one level histogram over the full row set (ns per row-axis, wall
// clock and per thread), the reference per-axis kernel for comparison, the
// same with quantized statistics (the per-tree quantization, then integer
// histograms), growing one depth-3 tree with either kind (ms), and `predict_binned` of a 1000-tree depth-3
// model over the same rows (ns per row-tree). Scoring runs on the calling
// thread whatever the thread setting, so its two lines should agree. Beside
// the wall clock, the CPU time of all threads (best of the repeats).
//
//   build/core/bench_tree [rows] [axes] [repeats] [trees]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/engine/grow.h"
#include "core/engine/hist.h"
#include "core/engine/model.h"
#include "core/engine/qhist.h"
#include "core/parallel.h"
#include "bench/threads.h"

namespace {

using Clock = std::chrono::steady_clock;
using fq::engine::HistInput;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// 255-bin axes with 1% missing values; every fourth axis puts half of its
// rows in one bin, as a heavily tied column would.
fq::data::BinnedMatrix make_matrix(std::size_t n_rows, std::size_t n_axes, std::mt19937_64& gen) {
  fq::data::BinnedMatrix m;
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  for (std::size_t a = 0; a < n_axes; ++a) {
    fq::data::BorderGrid grid;
    for (int k = 0; k < 253; ++k) grid.borders.push_back(static_cast<float>(k));
    grid.n_bins = 255;
    std::vector<std::uint8_t> col(n_rows);
    std::uniform_int_distribution<int> bin(1, 254);
    for (auto& b : col) {
      const auto u = gen();
      b = (u & 127) == 0 ? 0 : static_cast<std::uint8_t>(bin(gen));
      if (a % 4 == 3 && (u >> 40) & 1) b = 17;
    }
    m.data.push_back(std::move(col));
    m.grids.push_back(std::move(grid));
    m.provenance.push_back({static_cast<fq::data::FeatureId>(a), fq::data::AxisKind::numeric()});
  }
  return m;
}

// A valid model of `n_trees` random depth-3 trees over the matrix's axes,
// each tree on three distinct raw features, identity link.
fq::engine::Model make_model(const fq::data::BinnedMatrix& m, std::size_t n_trees, std::mt19937_64& gen) {
  fq::engine::Model model;
  model.f0 = 0.5f;
  model.grids = m.grids;
  model.provenance = m.provenance;
  for (std::size_t a = 0; a < m.grids.size(); ++a) {
    std::string name = "x";
    name += std::to_string(a);
    model.schema.feature_names.push_back(std::move(name));
    model.schema.feature_kinds.push_back(m.provenance[a].kind);
  }
  std::uniform_int_distribution<std::uint32_t> axis(0, static_cast<std::uint32_t>(m.grids.size() - 1));
  std::uniform_int_distribution<int> bin(1, 253);
  std::normal_distribution<float> leaf;
  for (std::size_t t = 0; t < n_trees; ++t) {
    fq::engine::ObliviousTree tree;
    while (tree.splits.size() < 3) {
      const std::uint32_t a = axis(gen);
      bool used = false;
      for (const auto& s : tree.splits) used = used || s.axis == a;
      if (!used) tree.splits.push_back({a, static_cast<std::uint8_t>(bin(gen)), (gen() & 1) != 0});
    }
    tree.depth = 3;
    for (float& v : tree.leaves) v = 0.01f * leaf(gen);
    model.trees.push_back({0.1f, std::move(tree)});
  }
  return model;
}

// CPU seconds of every thread of the process: on a shared machine the wall
// clock also counts the time other jobs hold the cores.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Timing {
  double wall = 1e300;
  double cpu = 1e300;
};

template <class F>
Timing best_of(int repeats, F&& f) {
  Timing best;
  for (int i = 0; i < repeats; ++i) {
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    if (!f()) std::exit(1);
    best.wall = std::min(best.wall, seconds_since(t0));
    best.cpu = std::min(best.cpu, process_cpu_seconds() - c0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_axes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::size_t n_trees = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
  std::mt19937_64 gen(2026);
  const fq::data::BinnedMatrix m = make_matrix(n_rows, n_axes, gen);
  fq::loss::GradHess gh;
  gh.resize(n_rows);
  std::normal_distribution<float> normal;
  // A signal on axes 0, 5 and 9 so that the tree has splits to find.
  for (std::size_t r = 0; r < n_rows; ++r) {
    const float y = (m.data[0][r] > 100 ? 1.0f : 0.0f) + (m.data[5][r] > 50 ? 0.5f : 0.0f) +
                    (m.data[9][r] < 200 ? 0.25f : 0.0f) + 0.3f * normal(gen);
    gh.g[r] = -y;
    gh.h[r] = 1.0f;
  }
  std::vector<std::uint32_t> rows(n_rows);
  std::iota(rows.begin(), rows.end(), 0u);
  std::vector<std::uint32_t> axes(n_axes);
  std::iota(axes.begin(), axes.end(), 0u);
  std::vector<std::uint8_t> root_map(n_rows, 0), deep_map(n_rows);
  for (auto& l : deep_map) l = static_cast<std::uint8_t>(gen() & 3);

  const fq::engine::Model model = make_model(m, n_trees, gen);
  if (!model.validate().has_value()) {
    std::fprintf(stderr, "benchmark model does not validate\n");
    return 1;
  }

  fq::engine::GrowParams params;
  params.eta = 0.1;
  params.lambda = 1.0;

  const double cells = static_cast<double>(n_rows * n_axes);
  std::printf("tree learner: %zu rows x %zu axes (255 bins), unit weights, best of %d\n", n_rows, n_axes, repeats);
  std::printf("%-28s %8s %12s %14s %20s %18s %10s\n", "stage", "threads", "ms", "ns/row-axis",
              "thread-ns/row-axis", "cpu-ns/row-axis", "cpu ms");
  for (int threads : {1, 2}) {
    const auto guard = fq::bench::exactly_threads(threads);
    auto row = [&](const char* stage, Timing t) {
      std::printf("%-28s %8d %12.2f %14.3f %20.3f %18.3f %10.2f\n", stage, threads, t.wall * 1e3,
                  t.wall * 1e9 / cells, t.wall * 1e9 * threads / cells, t.cpu * 1e9 / cells, t.cpu * 1e3);
    };
    const HistInput root{m, gh, rows, root_map, 1, {}, true};
    const HistInput deep{m, gh, rows, deep_map, 4, {}, true};
    row("histogram, 1 node", best_of(repeats, [&] { return fq::engine::build_histogram(root, axes).has_value(); }));
    row("histogram, 4 nodes", best_of(repeats, [&] { return fq::engine::build_histogram(deep, axes).has_value(); }));
    row("reference kernel, 1 node", best_of(1, [&] {
          return fq::par::for_each(n_axes, [&](std::size_t a) -> fq::Status {
                   FQ_TRY(fq::engine::accumulate_axis(root, axes[a]));
                   return {};
                 }).has_value();
        }));
    const auto q = fq::engine::quantize_grad_hess(gh, 1, 0);
    if (!q) return 1;
    row("quantize g and h", best_of(repeats, [&] { return fq::engine::quantize_grad_hess(gh, 1, 0).has_value(); }));
    const fq::engine::QHistInput qroot{m, &*q, rows, root_map, 1, {}, true};
    const fq::engine::QHistInput qdeep{m, &*q, rows, deep_map, 4, {}, true};
    row("quantized, 1 node",
        best_of(repeats, [&] { return fq::engine::build_quantized_histogram(qroot, axes).has_value(); }));
    row("quantized, 4 nodes",
        best_of(repeats, [&] { return fq::engine::build_quantized_histogram(qdeep, axes).has_value(); }));
    fq::engine::GrowParams qparams = params;
    qparams.hist = fq::engine::HistKind::Quantized;
    const Timing qgrow = best_of(repeats, [&] {
      auto t = fq::engine::grow_oblivious_tree_with_leaf_map(m, gh, {}, rows, axes, qparams);
      return t.has_value() && t->has_value() && (*t)->tree.depth == 3;
    });
    std::printf("%-28s %8d %12.2f %14s %20s %18s %10.2f\n", "grow depth-3 tree, quantized", threads, qgrow.wall * 1e3,
                "", "", "", qgrow.cpu * 1e3);
    const Timing grow = best_of(repeats, [&] {
      auto t = fq::engine::grow_oblivious_tree_with_leaf_map(m, gh, {}, rows, axes, params);
      return t.has_value() && t->has_value() && (*t)->tree.depth == 3;
    });
    std::printf("%-28s %8d %12.2f %14s %20s %18s %10.2f\n", "grow depth-3 tree", threads, grow.wall * 1e3, "", "", "",
                grow.cpu * 1e3);
    const Timing predict = best_of(std::min(repeats, 3), [&] {
      auto p = model.predict_binned(m);
      return p.has_value() && p->size() == n_rows;
    });
    std::printf("%-28s %8d %12.2f %14s %20s %18s %10.2f  %.3f ns/row-tree (%zu trees)\n", "predict_binned", threads,
                predict.wall * 1e3, "", "", "", predict.cpu * 1e3,
                predict.wall * 1e9 / (static_cast<double>(n_rows) * n_trees), n_trees);
  }
  return 0;
}
