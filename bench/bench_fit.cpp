// Whole fits through the core fit entry (binning included): depth-3 trees on
// synthetic numeric data, squared error and Poisson with exposure, with 1 and
// 2 threads. Prints seconds per fit (and the binning share of it), per tree
// (binning excluded) and the training deviance
// next to the intercept-only deviance, and checks that both thread counts
// give the same model. The figures are wall-clock and noisy on a shared
// machine.
//
//   build/core/bench_fit [n_trees] [n_rows] [n_features] [hist_precision]
//
// Defaults: 1000 trees, 1,000,000 rows, 20 features, full histograms.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/engine/columns.h"
#include "core/data/bin.h"
#include "core/data/exposure.h"
#include "core/engine/fit_entry.h"
#include "core/loss/make_loss.h"
#include "core/parallel.h"
#include "core/serialize/model_doc.h"
#include "bench/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Data {
  std::vector<std::vector<float>> columns;
  std::vector<float> y_se;
  std::vector<float> y_count;
  std::vector<float> exposure;
};

// Features uniform on [0, 1) with 1% missing in every fifth column. The
// squared-error target is a sum of steps, a smooth term and one interaction
// plus noise; the Poisson counts have a log rate built the same way, times
// an exposure in (0.1, 1].
Data make_data(std::size_t n_rows, std::size_t n_features) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  Data d;
  d.columns.assign(n_features, std::vector<float>(n_rows));
  for (std::size_t j = 0; j < n_features; ++j) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      const float u = unit(gen);
      d.columns[j][r] = (j % 5 == 4 && u < 0.01f) ? NAN : unit(gen);
    }
  }
  auto col = [&](std::size_t j, std::size_t r) {
    const float v = d.columns[j % n_features][r];
    return std::isnan(v) ? 0.5f : v;
  };
  d.y_se.resize(n_rows);
  d.y_count.resize(n_rows);
  d.exposure.resize(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const float signal = (col(0, r) > 0.5f ? 1.0f : 0.0f) + 2.0f * col(1, r) * col(1, r) +
                         (col(2, r) > 0.3f && col(3, r) < 0.6f ? 0.8f : -0.2f) - 0.5f * col(4, r);
    d.y_se[r] = signal + noise(gen);
    d.exposure[r] = 0.1f + 0.9f * unit(gen);
    const double rate = d.exposure[r] * std::exp(0.4 * signal - 1.5);
    std::poisson_distribution<int> pois(rate);
    d.y_count[r] = static_cast<float>(pois(gen));
  }
  return d;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void die(const fq::CoreError& e) {
  std::fprintf(stderr, "%s\n", e.render().c_str());
  std::exit(1);
}

// The training deviance of `model` and of its intercept alone.
std::pair<float, float> deviances(const fq::engine::Model& model, const Data& d, bool poisson) {
  // Bin with the model's own grids so that the scores are the fit's.
  std::vector<fq::engine::NumericColumn> numeric;
  for (std::size_t j = 0; j < d.columns.size(); ++j) numeric.push_back({d.columns[j], static_cast<std::uint32_t>(j)});
  auto serve = fq::engine::bin_serve_columns(numeric, {}, model.grids, model.provenance, model.schema.cat_encoders);
  if (!serve) die(serve.error());
  std::optional<std::vector<float>> offset;
  if (poisson) {
    auto o = fq::data::compute_offset(d.exposure, d.exposure.size());
    if (!o) die(o.error());
    offset = std::move(*o);
  }
  std::optional<std::span<const float>> offset_view;
  if (offset) offset_view = std::span<const float>(*offset);
  std::vector<float> raw(serve->n_rows);
  if (auto s = model.score_trees(*serve, offset_view, raw); !s) die(s.error());
  std::vector<float> base(raw.size(), model.f0);
  if (offset) {
    for (std::size_t i = 0; i < base.size(); ++i) base[i] += (*offset)[i];
  }
  auto loss = fq::loss::make_loss(poisson ? fq::loss::LossId::Poisson : fq::loss::LossId::SquaredError, 0.0f);
  if (!loss) die(loss.error());
  const std::vector<float> w(raw.size(), 1.0f);
  const std::vector<float>& y = poisson ? d.y_count : d.y_se;
  auto fitted = (*loss)->deviance(y, raw, w);
  auto intercept = (*loss)->deviance(y, base, w);
  if (!fitted) die(fitted.error());
  if (!intercept) die(intercept.error());
  return {*fitted, *intercept};
}

}  // namespace

int main(int argc, char** argv) {
  const auto n_trees = static_cast<std::uint32_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000);
  const std::size_t n_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const std::size_t n_features = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
  const char* hist = argc > 4 ? argv[4] : nullptr;
  const Data d = make_data(n_rows, n_features);
  std::printf("fit: %u trees, depth 3, %zu rows x %zu features (binning included), %s histograms\n", n_trees, n_rows,
              n_features, hist ? hist : "full");

  for (const bool poisson : {false, true}) {
    std::vector<std::uint8_t> first_bytes;
    for (const std::uint32_t threads : {1u, 2u}) {
      fq::engine::BoosterParams p;
      p.n_trees = n_trees;
      p.learning_rate = 0.1f;
      p.max_interaction_order = 3;
      p.n_jobs = threads;
      if (hist) p.hist_precision = hist;
      if (poisson) p.objective = "poisson";
      auto settings = fq::engine::build_booster_settings(p);
      if (!settings) die(settings.error());
      fq::engine::FitInput in;
      in.columns = d.columns;
      in.y = poisson ? d.y_count : d.y_se;
      if (poisson) in.exposure = d.exposure;
      // Binning alone, with this call's thread count, to split the fit time.
      double bin_secs = 0.0;
      {
        const auto guard = fq::bench::exactly_threads(static_cast<int>(threads));
        std::vector<std::span<const float>> cols(d.columns.begin(), d.columns.end());
        const auto tb = Clock::now();
        auto m = fq::data::bin_columns(cols, std::nullopt, settings->bin, settings->seed);
        bin_secs = seconds_since(tb);
        if (!m) die(m.error());
      }
      const auto t0 = Clock::now();
      auto model = fq::engine::fit_owned(*settings, std::move(in));
      const double secs = seconds_since(t0);
      if (!model) die(model.error());
      const auto [dev, dev0] = deviances(*model, d, poisson);
      auto encoded = fq::serialize::encode_model(*model);
      if (!encoded) die(encoded.error());
      const std::vector<std::uint8_t>& bytes = *encoded;
      const char* same = first_bytes.empty() ? "" : (bytes == first_bytes ? "  (same model as 1 thread)" : "  (MODEL DIFFERS FROM 1 THREAD)");
      if (first_bytes.empty()) first_bytes = bytes;
      const double per_tree = 1000.0 * (secs - bin_secs) / static_cast<double>(std::max<std::size_t>(model->trees.size(), 1));
      std::printf("%-20s threads %u: %8.3f s/fit (binning %.3f s)  %8.3f ms/tree  %zu trees  deviance %.6g "
                  "(intercept only %.6g)%s\n",
                  poisson ? "poisson + exposure" : "squared error", threads, secs, bin_secs, per_tree,
                  model->trees.size(), static_cast<double>(dev), static_cast<double>(dev0), same);
    }
  }
  return 0;
}
