// Explanation of a depth-3 model: seconds per stage (merged grids and
// accumulation, weights and factoring, raw verification, purification and
// support, the bank's checks, rating export), then the whole pipeline.
//
// Trees pick three of the features at random; each feature's thresholds come
// from a pool of `thresholds` bins, as a fitted model reuses a limited set of
// split points.
//
//   build/core/explain_bench [trees] [features] [rows] [thresholds]
//
// With a fitted model instead (bench/explain_bench.py writes these files):
// the model document's bytes and the reference rows as float32, one column
// after the other; the stage times come out on one line,
// "stages accumulation=... weights=... verification=... purification=...
// checks=... export=...", or "stages failed: {error}", and the processor
// seconds of the same stages (all threads) on the next, "cpu ...".
//
//   build/core/explain_bench --model MODEL.bin --reference X.f32 [--max-bank-cells N]
#include <array>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/explain/accumulate.h"
#include "core/explain/checks.h"
#include "core/explain/explain.h"
#include "core/explain/factored.h"
#include "core/explain/purify.h"
#include "core/format.h"
#include "core/engine/serve.h"
#include "core/serialize/model_doc.h"
#include "core/serialize/rating_export.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ex = fq::explain;

// Wall seconds since t0 on the steady clock, which adjustments to the system clock do not move.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Processor seconds of the whole process, every thread: on a machine shared
// with other work they move far less than the wall clock does.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Joins whole seconds and nanoseconds into one double; e.g. 2 s and 500000000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The wall and processor seconds since it was started (or restarted).
struct Stopwatch {
  // Both readings are taken by the member initialisers, so a Stopwatch starts when it is
  // constructed.
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();
  // Assigning a fresh Stopwatch re-reads both clocks, which is how each stage in time_stages
  // starts from zero.
  void restart() { *this = Stopwatch{}; }
  double wall_s() const { return seconds_since(wall); }
  double cpu_s() const { return cpu_seconds() - cpu; }
};

// Builds n_trees random depth-3 trees over n_features numeric features. The result can be repeated
// for the same arguments and the same generator state.
fq::engine::Model make_model(std::size_t n_trees, std::size_t n_features, int n_thresholds, std::mt19937_64& gen) {
  fq::engine::Model m;
  m.f0 = 0.1f;
  for (std::size_t j = 0; j < n_features; ++j) {
    fq::data::BorderGrid g;
    // Every feature gets borders 0..252. n_bins 255 is the border count plus two, the same
    // relation border_grid in core/cat/encoder.cpp keeps.
    for (int k = 0; k < 253; ++k) g.borders.push_back(static_cast<float>(k));
    g.n_bins = 255;
    m.grids.push_back(g);
    m.provenance.push_back({static_cast<std::uint32_t>(j), fq::data::AxisKind::numeric()});
    m.schema.feature_names.push_back(fq::fmt::cat("f", j));
    m.schema.feature_kinds.push_back(fq::data::AxisKind::numeric());
  }
  // Each feature gets its own pool of n_thresholds split bins drawn from 1..253, and repeats are
  // possible. Trees draw thresholds only from these pools, so each feature has at most
  // n_thresholds distinct split points.
  std::vector<std::vector<std::uint8_t>> pool(n_features);
  std::uniform_int_distribution<int> bin(1, 253);
  for (auto& p : pool)
    for (int k = 0; k < n_thresholds; ++k) p.push_back(static_cast<std::uint8_t>(bin(gen)));
  std::normal_distribution<float> leaf(0.0f, 0.1f);
  std::uniform_int_distribution<std::size_t> feature(0, n_features - 1);
  std::uniform_int_distribution<int> pick(0, n_thresholds - 1);
  for (std::size_t t = 0; t < n_trees; ++t) {
    std::vector<std::uint32_t> used;
    // Picks three distinct features, one for each split pushed below; a draw that is already in
    // `used` is discarded.
    while (used.size() < 3) {
      const auto f = static_cast<std::uint32_t>(feature(gen));
      bool seen = false;
      for (auto u : used) seen = seen || u == f;
      if (!seen) used.push_back(f);
    }
    fq::engine::ScaledTree st;
    st.alpha = 0.1f;
    // Each split holds the feature, a bin from that feature's pool and a flag taken from the
    // generator's low bit.
    for (auto f : used) st.tree.splits.push_back({f, pool[f][static_cast<std::size_t>(pick(gen))], (gen() & 1) != 0});
    st.tree.depth = 3;
    // Leaves are normal with mean 0 and deviation 0.1, and each tree is scaled by alpha 0.1.
    for (auto& l : st.tree.leaves) l = leaf(gen);
    m.trees.push_back(st);
  }
  return m;
}

// Reference rows in which every bin 0..254 is equally likely, drawn independently for each column.
// The rows reuse the model's grids and provenance.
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

// Unwraps a result or stops the process. On an error it prints `what` and the rendered error, then
// exits with status 1; otherwise it moves the value out of r.
template <class R>
auto must(R&& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().render().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Reads the whole file as bytes; a path that cannot be opened ends the process with status 1.
std::vector<char> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct StageTimes {
  double accumulation = 0, weights = 0, verification = 0, purification = 0, checks = 0, exported = 0;
  double export_document = 0;  // of `exported`: the document, before its JSON text
  // Processor seconds of the same stages, in the same order.
  std::array<double, 6> cpu{};
  std::size_t raw_tables = 0, factored_sets = 0, tables = 0, json_bytes = 0;
};

// The pipeline of `explain_with_budget` and the export, stage by stage.
fq::Result<StageTimes> time_stages(const fq::engine::Model& model, const fq::data::BinnedMatrix& x,
                                   const ex::RefMeasure& measure, const ex::ExplainBudget& budget) {
  StageTimes out;
  Stopwatch t0;
  // The first error of any stage is returned at once, and the stages after it do not run.
  FQ_ASSIGN_OR_RETURN(const ex::MergedGrids grids, ex::MergedGrids::from_model(model));
  FQ_ASSIGN_OR_RETURN(ex::Accumulated acc, ex::accumulate(model, grids, budget));
  FQ_TRY(ex::fold_corrections(model, grids, acc.raw));
  out.accumulation = t0.wall_s();
  out.cpu[0] = t0.cpu_s();
  out.raw_tables = acc.raw.size();
  out.factored_sets = acc.factored.size();

  t0.restart();
  FQ_ASSIGN_OR_RETURN(const ex::WeightCache weights, ex::build_weights(x, grids, measure));
  std::vector<ex::FactoredTriple> triples;
  // Each factored set sheds its part into acc.raw here, so verification and purification see raw
  // tables that already include it. The triples are kept for the bank.
  for (const ex::FeatureSet& fs : acc.factored) {
    FQ_ASSIGN_OR_RETURN(ex::FactoredTriple t, ex::factored_shed_into_raw(model, fs, grids, weights, acc.raw));
    triples.push_back(std::move(t));
  }
  out.weights = t0.wall_s();
  out.cpu[1] = t0.cpu_s();

  t0.restart();
  ex::ModelPointValues kept;
  // `kept` goes to this step and to check_bank below, so the two steps share it and must stay in
  // this order.
  FQ_TRY(ex::verify_raw_accumulation(model, grids, acc.raw, acc.intercept, triples, &kept));
  out.verification = t0.wall_s();
  out.cpu[2] = t0.cpu_s();

  t0.restart();
  FQ_ASSIGN_OR_RETURN(ex::TableBank bank,
                      ex::purify(std::move(acc.raw), acc.intercept, weights, grids, ex::PurifyMode::SinglePass));
  // The triples join the bank only after purification, and the support comes from the reference
  // rows x.
  bank.factored = std::move(triples);
  FQ_TRY(ex::fill_support(bank, grids, x));
  out.purification = t0.wall_s();
  out.cpu[3] = t0.cpu_s();
  out.tables = bank.tables.size();

  t0.restart();
  FQ_TRY(ex::check_bank(model, bank, grids, weights, &kept));
  out.checks = t0.wall_s();
  out.cpu[4] = t0.cpu_s();

  t0.restart();
  FQ_ASSIGN_OR_RETURN(const auto doc,
                      fq::serialize::to_rating_export(bank, model.link, model.mode, model.schema, std::nullopt));
  // The watch is not restarted here, so `exported` covers both the document and the JSON text, and
  // the text time is their difference.
  out.export_document = t0.wall_s();
  FQ_ASSIGN_OR_RETURN(const std::string text, fq::serialize::rating_export_json(doc));
  out.exported = t0.wall_s();
  out.cpu[5] = t0.cpu_s();
  out.json_bytes = text.size();
  return out;
}

int fitted_model(const char* model_path, const char* reference_path, const ex::ExplainBudget& budget) {
  const std::vector<char> bytes = read_file(model_path);
  const fq::engine::Model model = must(
      fq::serialize::decode_doc(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())), "model");
  const std::vector<char> raw = read_file(reference_path);
  const std::size_t n_cols = model.schema.feature_names.size();
  // The row count follows from the byte count: e.g. 3 columns and 1200 bytes give 1200 / 4 / 3 =
  // 100 rows. Trailing bytes short of a full row are ignored, and no columns means no rows.
  const std::size_t n_rows = n_cols == 0 ? 0 : raw.size() / sizeof(float) / n_cols;
  std::vector<std::vector<float>> columns(n_cols, std::vector<float>(n_rows));
  for (std::size_t j = 0; j < n_cols; ++j)
    std::memcpy(columns[j].data(), raw.data() + j * n_rows * sizeof(float), n_rows * sizeof(float));
  const fq::data::BinnedMatrix x = must(fq::engine::serve_binned_for_model(model, columns, columns.empty() ? 0 : columns[0].size(), std::nullopt), "binning");
  const auto times = time_stages(model, x, ex::RefMeasure::product_marginals(1.0f), budget);
  // A stage failure is printed as the result line and the program still exits with 0, so the
  // caller reads it from the output.
  if (!times) {
    std::printf("stages failed: %s\n", times.error().render().c_str());
    return 0;
  }
  std::printf("stages accumulation=%.3f weights=%.3f verification=%.3f purification=%.3f checks=%.3f export=%.3f\n",
              times->accumulation, times->weights, times->verification, times->purification, times->checks,
              times->exported);
  std::printf("cpu accumulation=%.3f weights=%.3f verification=%.3f purification=%.3f checks=%.3f export=%.3f\n",
              times->cpu[0], times->cpu[1], times->cpu[2], times->cpu[3], times->cpu[4], times->cpu[5]);
  std::printf("export document=%.3f text=%.3f (%zu bytes)\n", times->export_document,
              times->exported - times->export_document, times->json_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The fitted form needs exactly --model PATH --reference PATH, optionally followed by
  // --max-bank-cells N. Anything else falls through to the positional synthetic form.
  if ((argc == 5 || argc == 7) && std::strcmp(argv[1], "--model") == 0 && std::strcmp(argv[3], "--reference") == 0) {
    ex::ExplainBudget budget;
    // With seven arguments but a different fifth flag, the option is ignored and the default
    // budget is kept.
    if (argc == 7 && std::strcmp(argv[5], "--max-bank-cells") == 0) budget.max_bank_cells = std::strtoull(argv[6], nullptr, 10);
    return fitted_model(argv[2], argv[4], budget);
  }
  // Defaults are 1000 trees, 20 features, 100000 rows and 32 thresholds; text that does not parse
  // reads as 0.
  const std::size_t n_trees = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t n_features = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  const std::size_t n_rows = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
  const int n_thresholds = argc > 4 ? std::atoi(argv[4]) : 32;
  std::mt19937_64 gen(42);
  const fq::engine::Model model = make_model(n_trees, n_features, n_thresholds, gen);
  // The rows come from the same generator after the model, so changing the model's arguments also
  // changes the rows.
  const fq::data::BinnedMatrix x = make_reference(model, n_rows, gen);
  const ex::RefMeasure measure = ex::RefMeasure::product_marginals(1.0f);
  const ex::ExplainBudget budget;
  std::printf("%zu trees, %zu features, %zu reference rows, %d thresholds per feature\n", n_trees, n_features, n_rows,
              n_thresholds);
  const StageTimes t = must(time_stages(model, x, measure, budget), "stages");
  std::printf("accumulation      %8.3f s  (%zu raw tables, %zu factored sets)\n", t.accumulation, t.raw_tables,
              t.factored_sets);
  std::printf("weights, factoring%8.3f s\n", t.weights);
  std::printf("raw verification  %8.3f s\n", t.verification);
  std::printf("purification      %8.3f s  (%zu tables)\n", t.purification, t.tables);
  std::printf("bank checks       %8.3f s\n", t.checks);
  std::printf("export            %8.3f s  (%zu bytes; document %.3f s, JSON text %.3f s)\n", t.exported,
              t.json_bytes, t.export_document, t.exported - t.export_document);

  // The pipeline runs again as one call on the same inputs, so its time can be compared with the
  // sum of the stage times above.
  const auto t0 = Clock::now();
  must(ex::explain_with_budget(model, x, measure, budget), "explain");
  std::printf("whole pipeline    %8.3f s\n", seconds_since(t0));
  return 0;
}
