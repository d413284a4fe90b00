/*
 * Runs outer bagging. OuterBagFit::run draws each bag's rows, fits a plain boosting run per bag on
 * its own copy of those rows, and runs the bags concurrently. It then averages the bag models into
 * a soup and, when a cell refit is configured, passes each bag's out-of-bag raw scores to
 * attach_oob_correction. run must set m_ before the bag loop, because every concurrent bag reads
 * it. bag is const and shares only oob_nanos_, an atomic sum of out-of-bag scoring time. The free
 * functions size subagging bags, derive per-bag seeds and format the profiler's lines.
 */
#include "core/engine/outer_bag.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/engine/oob_correction.h"
#include "core/engine/profile.h"
#include "core/engine/row_subset.h"
#include "core/engine/run_setup.h"
#include "core/engine/sample.h"
#include "core/engine/soup.h"
#include "core/data/exposure.h"
#include "core/format.h"
#include "core/parallel.h"
#include "core/rng.h"

namespace fq::engine {
namespace {

// A bag's weighted model and, only when cell refit is on, its out-of-bag scores; corrected
// dereferences oob without a check and relies on that.
struct BagResult {
  WeightedModel member;
  std::optional<BagOob> oob;
};

// The rows bag b drew: its in-bag mask over all rows, its model's raw
// scores (no offset) at the other rows.
Result<BagOob> out_of_bag(const Model& model, const data::BinnedMatrix& matrix, std::span<const std::uint32_t> drawn) {
  // drawn holds indices into the full matrix, not the bag's copy. A row drawn twice still marks
  // in_bag as 1, out_rows comes out ascending, and raw stays 0 at drawn rows because only out_rows
  // are scored.
  BagOob oob;
  std::vector<std::uint32_t> out_rows;
  FQ_TRY(guard_alloc("out-of-bag rows", [&] {
    oob.in_bag.assign(matrix.n_rows, 0);
    oob.raw.assign(matrix.n_rows, 0.0f);
    for (const std::uint32_t r : drawn) oob.in_bag[r] = 1;
    for (std::uint32_t r = 0; r < matrix.n_rows; ++r) {
      if (!oob.in_bag[r]) out_rows.push_back(r);
    }
  }));
  FQ_TRY(model.score_trees_rows(matrix, out_rows, oob.raw));
  return oob;
}

class OuterBagFit {
 public:
  OuterBagFit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
              const cat::CatEncoderStore& encoders)
      : config_(config), single_(config), matrix_(matrix), y_(y), spec_(spec), encoders_(encoders) {
    // Clearing the ensemble in this copy means each bag's fit_single sees no bagging settings.
    single_.booster.ensemble = EnsembleSpec{};
  }

  Result<Model> run();

 private:
  const EnsembleSpec& bagging() const { return config_.booster.ensemble; }
  Result<BagResult> bag(std::uint32_t b) const;
  Result<Model> corrected(Model soup, std::span<const BagResult> bags, double bag_loop, double soup_seconds);

  const Config& config_;
  Config single_;
  const data::BinnedMatrix& matrix_;
  std::span<const float> y_;
  const FitSpec& spec_;
  const cat::CatEncoderStore& encoders_;
  // Set by run before the bag loop and only read by the concurrent bags; equals n under bootstrap.
  std::size_t m_ = 0;  // rows per subagging bag
  // Added to by concurrent bags with relaxed ordering, and read only after the bag loop has
  // returned.
  mutable std::atomic<std::uint64_t> oob_nanos_{0};
};

Result<BagResult> OuterBagFit::bag(std::uint32_t b) const {
  const std::size_t n = matrix_.n_rows;
  // A bag_subsample below 1 draws m_ rows by subagging, otherwise a bootstrap of n rows; both are
  // seeded by the root seed and b alone, not by the thread that runs the bag.
  FQ_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> rows,
                      bagging().bag_subsample < 1.0f ? subagging_rows(spec_.seed, b, n, m_)
                                                     : bootstrap_rows(spec_.seed, b, n));
  FQ_ASSIGN_OR_RETURN(OwnedFitData data, row_subset(matrix_, y_, spec_.weight, spec_.exposure, rows));
  // The bag's spec shares the loss, constraints and callback of the whole fit, but takes the
  // subset's own weight and exposure and the bag's own seed.
  FitSpec spec;
  spec.interaction = spec_.interaction;
  spec.loss = spec_.loss;
  spec.weight = std::move(data.weight);
  spec.exposure = std::move(data.exposure);
  spec.monotone = spec_.monotone;
  spec.floor = spec_.floor;
  spec.seed = bag_seed(spec_.seed, b);
  spec.on_iteration = spec_.on_iteration;
  FQ_ASSIGN_OR_RETURN(Model model, fit_single(single_, data.matrix, data.y, spec, encoders_));
  // Each member weighs 1 / n_bags, e.g. 0.25 with four bags, so the soup's weights sum to 1.
  BagResult out{WeightedModel{std::move(model), 1.0 / static_cast<double>(bagging().n_bags)}, std::nullopt};
  if (bagging().cell_refit) {
    const prof::Stopwatch scoring;
    // Out-of-bag rows are scored on the full matrix with the bag's original row indices, not on
    // the bag's copy.
    FQ_ASSIGN_OR_RETURN(out.oob, out_of_bag(out.member.model, matrix_, rows));
    oob_nanos_.fetch_add(static_cast<std::uint64_t>(scoring.elapsed().count()), std::memory_order_relaxed);
  }
  return out;
}

Result<Model> OuterBagFit::run() {
  // With one bag the matrix, spec and seed pass through unchanged, so no bag seed or row copy is
  // involved.
  if (bagging().n_bags == 1) return fit_single(single_, matrix_, y_, spec_, encoders_);
  const std::size_t n = matrix_.n_rows;
  const bool subagging = bagging().bag_subsample < 1.0f;
  m_ = subagging ? static_cast<std::size_t>(subagging_size(bagging().bag_subsample, n)) : n;
  prof::line(structures_line(n, matrix_.data.size(), m_, bagging().n_bags));
  prof::mem("fit start");

  const prof::Stopwatch bag_loop;
  // A failing bag's error returns here before any soup is built.
  FQ_ASSIGN_OR_RETURN(std::vector<BagResult> bags, par::map<BagResult>(bagging().n_bags, [&](std::size_t b) {
                        return bag(static_cast<std::uint32_t>(b));
                      }));
  const double bag_loop_seconds = bag_loop.seconds();
  prof::mem("after bag_loop");

  const prof::Stopwatch souping;
  std::vector<WeightedModel> members;
  FQ_TRY(guard_alloc("model soup tree", [&] {
    // Only the members are moved out; bags keeps each out-of-bag record for corrected.
    for (BagResult& r : bags) members.push_back(std::move(r.member));
  }));
  FQ_ASSIGN_OR_RETURN(Model soup, soup_models(members));
  // The member models are destroyed once the soup is built, before the correction step runs.
  members.clear();
  const double soup_seconds = souping.seconds();
  if (!bagging().cell_refit) {
    prof::line(bag_loop_line(bag_loop_seconds, soup_seconds));
    return soup;
  }
  return corrected(std::move(soup), bags, bag_loop_seconds, soup_seconds);
}

Result<Model> OuterBagFit::corrected(Model soup, std::span<const BagResult> bags, double bag_loop,
                                     double soup_seconds) {
  const prof::Stopwatch attach;
  std::vector<BagOob> oob;
  FQ_TRY(guard_alloc("out-of-bag scores", [&] {
    // Every bag has oob here, since this runs only when cell_refit is set, and bag then always
    // scores it.
    for (const BagResult& r : bags) oob.push_back(std::move(*r.oob));
  }));
  std::vector<float> ones;
  // ones is the backing store the returned span may view when no weights were given, so it must
  // outlive weight.
  FQ_ASSIGN_OR_RETURN(const std::span<const float> weight, run_weights(spec_.weight, matrix_.n_rows, ones));
  std::optional<std::vector<float>> offset;
  std::optional<std::span<const float>> offset_view;
  if (spec_.exposure) {
    // offset owns the computed offsets and offset_view points into it; without exposure the
    // correction sees no offset.
    FQ_ASSIGN_OR_RETURN(offset, data::compute_offset(*spec_.exposure, matrix_.n_rows));
    offset_view = std::span<const float>(*offset);
  }
  FQ_ASSIGN_OR_RETURN(const OobCorrectionReport report,
                      attach_oob_correction(soup, matrix_, y_, weight, offset_view, *spec_.loss, oob,
                                            *bagging().cell_refit));
  prof::line(cell_refit_line(report.solve_seconds, report.shrink, report.guard_seconds, report.supports));
  FQ_TRY(soup.validate());
  prof::mem("after cell_refit");
  // This is a CPU-time sum over concurrent bags, so it can exceed the bag loop's wall time.
  const double oob_seconds = static_cast<double>(oob_nanos_.load()) / 1e9;
  prof::line(bag_loop_refit_line(bag_loop, oob_seconds, soup_seconds, attach.seconds()));
  return soup;
}

}  // namespace

// bag_subsample 0.5 with n = 7 gives round(3.5) = 4. A value of 0 or NaN fails v > 0, leaving m =
// 0 and the floor of 1. Values at or past 2^64 saturate instead of reaching an undefined cast,
// then are capped at n.
std::uint64_t subagging_size(float bag_subsample, std::size_t n) {
  const double v = std::round(static_cast<double>(bag_subsample) * static_cast<double>(n));
  std::uint64_t m = 0;
  if (v >= 18446744073709551616.0) {
    m = std::numeric_limits<std::uint64_t>::max();
  } else if (v > 0.0) {
    m = static_cast<std::uint64_t>(v);
  }
  return m == 0 ? 1 : std::min<std::uint64_t>(m, n);
}

std::uint64_t bag_seed(std::uint64_t seed, std::uint32_t b) {
  // b is multiplied by the golden constant and salted before mixing, so each bag feeds mix a
  // different input, and the result depends only on seed and b.
  return rng::mix(seed ^ (std::uint64_t{b} * rng::kGolden) ^ rng::kSaltRowSample);
}

std::string structures_line(std::uint64_t n_rows, std::uint64_t n_features, std::uint64_t bag_rows,
                            std::uint32_t n_bags) {
  const double features = static_cast<double>(n_features);
  // Sizes are shown in MB at one byte per entry.
  return fmt::cat("[mem] structures: shared X ", fmt::fixed(static_cast<double>(n_rows) * features / 1e6, 0), " MB (",
                  n_rows, " rows x ", n_features, " feats, u8) | per-bag X ~",
                  fmt::fixed(static_cast<double>(bag_rows) * features / 1e6, 0), " MB x ", n_bags,
                  " bags run concurrently\n");
}

std::string bag_loop_line(double bag_loop, double soup) {
  return fmt::cat("[outer-bag] bag_loop ", fmt::fixed(bag_loop, 2), "s | soup ", fmt::fixed(soup, 2),
                  "s | no cell_refit\n");
}

std::string cell_refit_line(double solve, std::optional<double> shrink, double guard, std::size_t supports) {
  const std::string held_out =
      shrink ? fmt::cat("held-out λ=", *shrink) : std::string("held-out λ=0, skipped: guard weights all 0, bank dropped");
  return fmt::cat("[cell_refit] solve(design+CG) ", fmt::fixed(solve, 2), "s | guard(", held_out, ") ",
                  fmt::fixed(guard, 2), "s | ", supports, " supports\n");
}

std::string bag_loop_refit_line(double bag_loop, double oob_predict, double soup, double attach) {
  return fmt::cat("[outer-bag] bag_loop ", fmt::fixed(bag_loop, 2), "s (OOB-predict cpu-sum ", fmt::fixed(oob_predict, 2),
                  "s, overlaps fit) | soup ", fmt::fixed(soup, 2), "s | cell_refit attach ", fmt::fixed(attach, 2),
                  "s\n");
}

Result<Model> fit_outer_bag(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                            const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  OuterBagFit fit(config, matrix, y, spec, encoders);
  return fit.run();
}

}  // namespace fq::engine
