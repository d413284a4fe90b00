// Categorical encoder fits over 1,000,000 rows of a 10,000-level column, one
// fit per training-encoding scheme (the fit is sequential per column), and
// the serving map: 1,000,000 label lookups. Prints seconds per line and rows
// per second.
//
//   build/core/bench_cat [rows] [levels]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/cat/encoding_map.h"
#include "core/cat/fit.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Prints the stage name, its seconds and rows per second as rows divided by seconds; 1,000,000
// rows in 0.5 s prints 2000000.
void report(const char* what, double seconds, std::size_t rows) {
  std::printf("%-28s %10.3f %14.0f\n", what, seconds, static_cast<double>(rows) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_levels = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  std::mt19937_64 gen(2026);
  std::uniform_int_distribution<std::size_t> pick(0, n_levels - 1);
  std::normal_distribution<float> noise;
  std::vector<std::string> labels(n_rows);
  std::vector<float> y(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::size_t level = pick(gen);
    // Each label is "level-" followed by the drawn number, so level 42 becomes "level-42" and at
    // most n_levels distinct labels exist.
    labels[i] = "level-" + std::to_string(level);
    // The target carries a per-level signal through level % 97 scaled by 0.01 (level 42 gives
    // 0.42, level 100 gives 0.03) plus standard normal noise, so the encoder has something to
    // learn per level.
    y[i] = static_cast<float>(level % 97) * 0.01f + noise(gen);
  }

  using Kind = fq::cat::LeakageScheme::Kind;
  struct Scheme {
    const char* name;
    fq::cat::LeakageScheme leakage;
  };
  // One fit is timed per entry; the second KFold entry passes the largest 32-bit unsigned value as
  // k.
  const Scheme schemes[] = {
      {"fit kfold k=5", {Kind::KFold, 5}},
      {"fit kfold k=4294967295", {Kind::KFold, 4294967295u}},
      {"fit ordered n_perms=1", {Kind::Ordered, 1}},
      {"fit ordered n_perms=4", {Kind::Ordered, 4}},
      {"fit loo", {Kind::LeaveOneOut, 0}},
  };
  std::printf("categorical encoder: %zu rows, %zu levels (Auto smoothing, min_data_per_group 10)\n", n_rows,
              n_levels);
  std::printf("%-28s %10s %14s\n", "stage", "seconds", "rows/s");
  // Overwritten after each fit, so once the loop ends it holds the encoder of the last scheme, the
  // leave-one-out fit, from which the serving map is built.
  fq::cat::CatEncoder last;
  for (const Scheme& s : schemes) {
    fq::cat::TsConfig config;
    config.leakage = s.leakage;
    const auto t0 = Clock::now();
    auto fit = fq::cat::fit_cat_encoder(labels, y, std::nullopt, std::nullopt, 7, 0, 0, config);
    const double t = seconds_since(t0);
    if (!fit) {
      std::fprintf(stderr, "%s\n", fit.error().render().c_str());
      return 1;
    }
    report(s.name, t, n_rows);
    last = std::move(fit->encoder);
  }

  auto t0 = Clock::now();
  // Building the map is timed apart from the lookups, which reuse the training labels as input.
  auto map = last.encoding_map();
  const double t_build = seconds_since(t0);
  if (!map) {
    std::fprintf(stderr, "%s\n", map.error().render().c_str());
    return 1;
  }
  t0 = Clock::now();
  // The sum of every encoded value is printed at the end, so the result depends on each lookup.
  double checksum = 0.0;
  for (const std::string& label : labels) checksum += map->encode(label);
  const double t_lookup = seconds_since(t0);
  // The build time gets six decimals and an empty rate column, since it is not a per-row stage.
  std::printf("%-28s %10.6f %14s\n", "encoding map build", t_build, "");
  report("encoding map lookups", t_lookup, n_rows);
  std::printf("(checksum %.6f)\n", checksum);
  return 0;
}
