// Explanation of a depth-3 model: seconds per stage (merged grids and
// accumulation, weights and factoring, raw verification, purification and
// support, the bank's checks, rating export), then the whole pipeline.
//
// Trees pick three of the features at random; each feature's thresholds come
// from a pool of `thresholds` bins, as a fitted model reuses a limited set of
// split points.
//
//   build/core/explain_bench [trees] [features] [rows] [thresholds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/explain/accumulate.h"
#include "core/explain/checks.h"
#include "core/explain/explain.h"
#include "core/explain/factored.h"
#include "core/explain/purify.h"
#include "core/format.h"
#include "core/serialize/rating_export.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ex = fq::explain;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

fq::engine::Model make_model(std::size_t n_trees, std::size_t n_features, int n_thresholds, std::mt19937_64& gen) {
  fq::engine::Model m;
  m.f0 = 0.1f;
  for (std::size_t j = 0; j < n_features; ++j) {
    fq::data::BorderGrid g;
    for (int k = 0; k < 253; ++k) g.borders.push_back(static_cast<float>(k));
    g.n_bins = 255;
    m.grids.push_back(g);
    m.provenance.push_back({static_cast<std::uint32_t>(j), fq::data::AxisKind::numeric()});
    m.schema.feature_names.push_back(fq::fmt::cat("f", j));
    m.schema.feature_kinds.push_back(fq::data::AxisKind::numeric());
  }
  std::vector<std::vector<std::uint8_t>> pool(n_features);
  std::uniform_int_distribution<int> bin(1, 253);
  for (auto& p : pool)
    for (int k = 0; k < n_thresholds; ++k) p.push_back(static_cast<std::uint8_t>(bin(gen)));
  std::normal_distribution<float> leaf(0.0f, 0.1f);
  std::uniform_int_distribution<std::size_t> feature(0, n_features - 1);
  std::uniform_int_distribution<int> pick(0, n_thresholds - 1);
  for (std::size_t t = 0; t < n_trees; ++t) {
    std::vector<std::uint32_t> used;
    while (used.size() < 3) {
      const auto f = static_cast<std::uint32_t>(feature(gen));
      bool seen = false;
      for (auto u : used) seen = seen || u == f;
      if (!seen) used.push_back(f);
    }
    fq::engine::ScaledTree st;
    st.alpha = 0.1f;
    for (auto f : used) st.tree.splits.push_back({f, pool[f][static_cast<std::size_t>(pick(gen))], (gen() & 1) != 0});
    st.tree.depth = 3;
    for (auto& l : st.tree.leaves) l = leaf(gen);
    m.trees.push_back(st);
  }
  return m;
}

fq::data::BinnedMatrix make_reference(const fq::engine::Model& m, std::size_t n_rows, std::mt19937_64& gen) {
  fq::data::BinnedMatrix x;
  x.n_rows = static_cast<std::uint32_t>(n_rows);
  x.grids = m.grids;
  x.provenance = m.provenance;
  std::uniform_int_distribution<int> bin(0, 254);
  for (std::size_t j = 0; j < m.grids.size(); ++j) {
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) b = static_cast<std::uint8_t>(bin(gen));
    x.data.push_back(std::move(col));
  }
  return x;
}

template <class R>
auto must(R&& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().render().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void must_ok(const fq::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().render().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_trees = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t n_features = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  const std::size_t n_rows = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
  const int n_thresholds = argc > 4 ? std::atoi(argv[4]) : 32;
  std::mt19937_64 gen(42);
  const fq::engine::Model model = make_model(n_trees, n_features, n_thresholds, gen);
  const fq::data::BinnedMatrix x = make_reference(model, n_rows, gen);
  const ex::RefMeasure measure = ex::RefMeasure::product_marginals(1.0f);
  const ex::ExplainBudget budget;
  std::printf("%zu trees, %zu features, %zu reference rows, %d thresholds per feature\n", n_trees, n_features, n_rows,
              n_thresholds);

  auto t0 = Clock::now();
  const ex::MergedGrids grids = must(ex::MergedGrids::from_model(model), "merged grids");
  ex::Accumulated acc = must(ex::accumulate(model, grids, budget), "accumulate");
  must_ok(ex::fold_corrections(model, grids, acc.raw), "fold");
  std::printf("accumulation      %8.3f s  (%zu raw tables, %zu factored sets)\n", seconds_since(t0), acc.raw.size(),
              acc.factored.size());

  t0 = Clock::now();
  const ex::WeightCache weights = must(ex::build_weights(x, grids, measure), "weights");
  std::vector<ex::FactoredTriple> triples;
  for (const ex::FeatureSet& fs : acc.factored)
    triples.push_back(must(ex::factored_shed_into_raw(model, fs, grids, weights, acc.raw), "factor"));
  std::printf("weights, factoring%8.3f s\n", seconds_since(t0));

  t0 = Clock::now();
  ex::ModelPointValues kept;
  must_ok(ex::verify_raw_accumulation(model, grids, acc.raw, acc.intercept, triples, &kept), "verify raw");
  std::printf("raw verification  %8.3f s\n", seconds_since(t0));

  t0 = Clock::now();
  ex::TableBank bank =
      must(ex::purify(std::move(acc.raw), acc.intercept, weights, grids, ex::PurifyMode::SinglePass), "purify");
  bank.factored = std::move(triples);
  must_ok(ex::fill_support(bank, grids, x), "support");
  std::printf("purification      %8.3f s  (%zu tables)\n", seconds_since(t0), bank.tables.size());

  t0 = Clock::now();
  must_ok(ex::check_bank(model, bank, grids, weights, &kept), "checks");
  std::printf("bank checks       %8.3f s\n", seconds_since(t0));

  t0 = Clock::now();
  const auto doc = must(fq::serialize::to_rating_export(bank, model.link, model.mode, model.schema, std::nullopt),
                        "export");
  const std::string text = must(fq::serialize::rating_export_json(doc), "json");
  std::printf("export            %8.3f s  (%zu bytes)\n", seconds_since(t0), text.size());

  t0 = Clock::now();
  must(ex::explain_with_budget(model, x, measure, budget), "explain");
  std::printf("whole pipeline    %8.3f s\n", seconds_since(t0));
  return 0;
}
