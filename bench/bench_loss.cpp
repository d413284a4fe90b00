// grad_hess, deviance and the fused pass of every loss over 1,000,000 and
// 10,000,000 rows, with 1 and 2 threads. Prints the best of a few runs in
// nanoseconds per row.
//
//   build/core/bench_loss [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/loss/log_link.h"
#include "core/loss/logistic.h"
#include "core/loss/squared_error.h"
#include "core/parallel.h"
#include "bench/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pairs a display name with the loss it owns; the same name also picks the target distribution in
// fill.
struct Bench {
  const char* name;
  std::unique_ptr<fq::loss::Loss> loss;
};

// Targets valid for every loss (Gamma needs y > 0, logistic y in [0, 1]).
void fill(const char* name, std::size_t n, std::vector<float>& y, std::vector<float>& raw, std::vector<float>& w) {
  // Seeded anew on every call, so each loss and size draws the same random sequence.
  std::mt19937_64 gen(2026);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::normal_distribution<float> normal;
  y.resize(n);
  raw.resize(n);
  w.resize(n);
  const std::string loss = name;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = u(gen);
    if (loss == "logistic") {
      y[i] = v < 0.5f ? 0.0f : 1.0f;
    } else if (loss == "gamma") {
      // Gamma targets fall in [0.05, 4.05), keeping every y above zero.
      y[i] = 0.05f + 4.0f * v;
    } else if (loss == "squared-error") {
      y[i] = normal(gen);
    } else {
      // Poisson and Tweedie take this branch: 40% zeros, otherwise floor(8v) for v in [0.4, 1), so
      // counts 3 to 7; v = 0.55 gives floor(4.4) = 4.
      y[i] = v < 0.4f ? 0.0f : std::floor(8.0f * v);
    }
    // Raw scores are half a standard normal and weights lie in [0.5, 1.5), for every loss.
    raw[i] = 0.5f * normal(gen);
    w[i] = 0.5f + u(gen);
  }
}

// Runs the callable repeats times and keeps the fastest wall time, converted to nanoseconds per
// row: 0.002 s over 1,000,000 rows gives 2.0. Any failed run returns -1 at once, which main treats
// as failure.
double best_ns_per_row(int repeats, std::size_t n, const std::function<bool()>& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    if (!run()) return -1.0;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best * 1e9 / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<Bench> benches;
  benches.push_back({"squared-error", fq::loss::make_squared_error()});
  benches.push_back({"logistic", fq::loss::make_logistic()});
  benches.push_back({"poisson", fq::loss::make_poisson()});
  benches.push_back({"gamma", fq::loss::make_gamma()});
  benches.push_back({"tweedie", std::move(*fq::loss::make_tweedie(1.5f))});

  std::printf("%-14s %10s %8s %12s %12s %12s   (ns per row, best of %d)\n", "loss", "rows", "threads", "grad_hess",
              "deviance", "fused", repeats);
  // Data are refilled for each loss at each size, while y, raw, w and gh are reused across the
  // loop and resized by fill.
  for (const std::size_t n : {std::size_t{1000000}, std::size_t{10000000}}) {
    std::vector<float> y, raw, w;
    // Written by both grad_hess and the fused pass, so its buffers are kept between runs.
    fq::loss::GradHess gh;
    for (const Bench& b : benches) {
      fill(b.name, n, y, raw, w);
      for (const int threads : {1, 2}) {
        // The guard lives through all three timings, so each loss and size is measured under one
        // thread count.
        const auto guard = fq::bench::exactly_threads(threads);
        const double t_gh = best_ns_per_row(repeats, n, [&] { return b.loss->grad_hess(y, raw, w, gh).has_value(); });
        const double t_dev = best_ns_per_row(repeats, n, [&] { return b.loss->deviance(y, raw, w).has_value(); });
        const double t_fused =
            best_ns_per_row(repeats, n, [&] { return b.loss->grad_hess_and_deviance(y, raw, w, gh).has_value(); });
        // A negative time is the failure marker from best_ns_per_row.
        if (t_gh < 0 || t_dev < 0 || t_fused < 0) {
          std::fprintf(stderr, "%s failed on its own data\n", b.name);
          return 1;
        }
        std::printf("%-14s %10zu %8d %12.2f %12.2f %12.2f\n", b.name, n, threads, t_gh, t_dev, t_fused);
      }
    }
  }
  return 0;
}
