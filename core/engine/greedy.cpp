/*
 * Builds a library of boosting runs over a grid of candidate settings, scores each run on a hashed
 * held-out fifth of the rows, and turns bagged greedy forward selection on those scores into the
 * weights of one soup. fit_greedy_select drives the path: greedy_held_out_split splits the rows,
 * grid_point and candidate_seed give library member k its settings and seed, fit_single fits it on
 * the training rows, and greedy_selection_weights picks members on bootstraps of the held-out
 * rows. Every hashed choice comes from rng::mix over seed ^ kSalt, so one seed and input give the
 * same library and weights.
 */
#include "core/engine/greedy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "core/data/exposure.h"
#include "core/engine/early_stop.h"
#include "core/engine/row_subset.h"
#include "core/engine/run_setup.h"
#include "core/engine/soup.h"
#include "core/format.h"
#include "core/rng.h"
#include "core/total_order.h"

namespace fq::engine {
namespace {

// One salt for every hash in this file: the split, the candidate seeds and the bootstraps all mix
// seed ^ kSalt, each with its own index term.
constexpr std::uint64_t kSalt = rng::kSaltRowSample;

// list[index mod size], index / size: one digit of the mixed radix.
template <class T>
T digit(const std::vector<T>& list, std::uint64_t& index) {
  // Example: lists of sizes 2 and 3 with index 5 give element 1 of the first (5 % 2) and leave 2,
  // which then gives element 2 of the second; an empty list would divide by zero here.
  const T v = list[index % list.size()];
  index /= list.size();
  return v;
}

// OUT out: member m's held-out raw scores mixed into the running mean of
// w picks.
Status mixed(std::span<const float> mean, std::span<const float> raw, std::uint32_t w,
                                 std::vector<float>& out) {
  if (mean.size() != raw.size()) {
    return fail(CoreError::shape_mismatch("GreedySelect raw vectors have different lengths"));
  }
  const float picks = static_cast<float>(w);
  const float next = static_cast<float>(w + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Weighting the old mean by the pick count w and dividing by w + 1 keeps an equal-weight mean
    // of all picks so far, repeats included: a mean of 2 over one pick plus a raw score of 4 gives
    // (2 * 1 + 4) / 2 = 3.
    const float v = (mean[i] * picks + raw[i]) / next;
    // An overflowing or NaN mix fails the whole selection instead of reaching the deviance.
    if (!std::isfinite(v)) return fail(CoreError::invalid_input("GreedySelect mixed raw score is not finite"));
    out[i] = v;
  }
  return {};
}

// The held-out copy of the data as the candidates are scored on it.
struct HeldOut {
  OwnedFitData data;
  std::vector<float> weight;                // given or 1
  std::optional<std::vector<float>> offset; // with exposure
};

}  // namespace

Result<HeldOutSplit> greedy_held_out_split(std::uint32_t n_rows, std::uint64_t seed) {
  if (n_rows < 2) {
    return fail(CoreError::invalid_input("GreedySelect requires at least two rows for a held-out deviance split"));
  }
  // Held-out count is n / 5, raised to at least one row and capped at n - 1 so both sides are
  // non-empty: n = 2 gives 1, n = 10 gives 2, n = 100 gives 20.
  const std::uint32_t h = std::min(n_rows - 1, std::max<std::uint32_t>(1, n_rows / 5));
  HeldOutSplit out;
  FQ_TRY(guard_alloc("holdout split", [&] {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n_rows);
    // Each row gets a hashed key; sorting the pairs orders rows by key, equal keys by row index,
    // so the first h rows are a subset fixed by the seed.
    for (std::uint32_t j = 0; j < n_rows; ++j) keyed[j] = {rng::mix((seed ^ kSalt) ^ (j * rng::kStride)), j};
    std::sort(keyed.begin(), keyed.end());
    for (std::uint32_t k = 0; k < n_rows; ++k) (k < h ? out.held_out : out.train).push_back(keyed[k].second);
  }));
  // Both lists end ascending by row id, as HeldOutSplit states.
  std::sort(out.held_out.begin(), out.held_out.end());
  std::sort(out.train.begin(), out.train.end());
  return out;
}

Result<GridPoint> grid_point(const HpGrid& grid, std::uint64_t k) {
  // All six lists are checked first because digit takes a modulo by each list's size.
  if (grid.max_bin.empty() || grid.lambda.empty() || grid.learning_rate.empty() || grid.n_trees.empty() ||
      grid.max_interaction_order.empty() || grid.random_strength.empty()) {
    return fail(CoreError::invalid_config("HpGrid candidate lists must be non-empty"));
  }
  GridPoint p;
  // max_bin is the lowest digit and random_strength the highest; digits left in k after the last
  // list are dropped, so k at or past the product of the list sizes wraps to an earlier point,
  // which candidate_seed still tells apart through k.
  p.max_bin = digit(grid.max_bin, k);
  p.lambda = digit(grid.lambda, k);
  p.learning_rate = digit(grid.learning_rate, k);
  p.n_trees = digit(grid.n_trees, k);
  p.max_interaction_order = digit(grid.max_interaction_order, k);
  p.random_strength = digit(grid.random_strength, k);
  return p;
}

std::uint64_t candidate_seed(std::uint64_t seed, std::uint64_t k, std::uint16_t max_bin) {
  // k enters twice, through the golden multiplier and added to max_bin, so two members with the
  // same grid point still get different seeds.
  return rng::mix((k * rng::kGolden) ^ (seed ^ kSalt) ^ ((std::uint64_t{max_bin} + k) * rng::kStride));
}

Result<std::vector<double>> greedy_selection_weights(std::span<const LibraryMember> members,
                                                     std::span<const float> y, std::span<const float> weight,
                                                     const loss::Loss& loss, std::uint16_t selection_bags,
                                                     std::uint8_t seed_top_n, std::uint64_t seed) {
  const std::size_t n_members = members.size();
  if (n_members == 0) return fail(CoreError::invalid_config("GreedySelect requires at least one library member"));
  // seed_top_n bounds the ranked prefix searched for each bag's seed member, so it must lie in
  // 1..n_members; zero bags would make the final averaging divide by zero.
  if (seed_top_n < 1 || seed_top_n > n_members || selection_bags == 0) {
    return fail(CoreError::invalid_config("GreedySelect selection_bags and seed_top_n are inconsistent"));
  }
  const std::size_t h = y.size();
  if (h == 0) return fail(CoreError::invalid_input("GreedySelect holdout set must be non-empty"));
  // Bootstrap row indices are stored as uint32, so the held-out set must fit that range.
  if (h > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::invalid_input("GreedySelect bootstrap supports at most u32::MAX rows"));
  }
  std::vector<std::size_t> ranked(n_members);
  std::iota(ranked.begin(), ranked.end(), std::size_t{0});
  // Members ranked by full held-out deviance under total_less, with the stable sort keeping member
  // order on ties; ranked[0 .. seed_top_n) are then the seed candidates of every bag.
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
    return total_less(members[a].deviance, members[b].deviance);
  });
  std::vector<double> weights(n_members, 0.0);
  std::vector<std::uint32_t> boot;
  std::vector<std::uint64_t> counts;
  std::vector<float> mix, candidate, best_candidate;
  FQ_TRY(guard_alloc("GreedySelect bootstrap", [&] {
    boot.resize(h);
    counts.resize(n_members);
  }));
  FQ_TRY(guard_alloc("GreedySelect raw mix", [&] {
    candidate.resize(h);
    best_candidate.resize(h);
  }));
  // Counts each member's picks in the current bag; an index out of range or a count about to wrap
  // becomes an internal error.
  auto bump = [&](std::size_t m) -> Status {
    if (m >= n_members) return fail(CoreError::internal("GreedySelect candidate escaped counts"));
    if (counts[m] == std::numeric_limits<std::uint64_t>::max()) {
      return fail(CoreError::internal("GreedySelect count overflow"));
    }
    ++counts[m];
    return {};
  };
  for (std::uint32_t r = 0; r < selection_bags; ++r) {
    // Bag r draws h held-out row indices with replacement from its own hash stream, so bags score
    // on different resamples while each stays reproducible.
    for (std::uint64_t l = 0; l < h; ++l) {
      boot[l] = static_cast<std::uint32_t>(
          rng::mix((std::uint64_t{r} * rng::kGolden) ^ (seed ^ kSalt) ^ (l * rng::kStride)) % h);
    }
    std::fill(counts.begin(), counts.end(), 0);
    // The seed member: the best of the first seed_top_n on this bootstrap,
    // ties to the lower member index.
    std::size_t first = n_members;
    double first_dev = 0.0;
    for (std::size_t q = 0; q < seed_top_n; ++q) {
      const std::size_t m = ranked[q];
      FQ_ASSIGN_OR_RETURN(const double d, deviance_for_rows(loss, y, members[m].raw, weight, boot));
      if (first == n_members || d < first_dev || (d == first_dev && m < first)) {
        first = m;
        first_dev = d;
      }
    }
    FQ_TRY(bump(first));
    // The running mean starts as the seed member's own scores, counting as one pick.
    FQ_TRY(guard_alloc("GreedySelect raw mix", [&] { mix = members[first].raw; }));
    // n_members - 1 further picks, so each bag makes exactly n_members picks including the seed; a
    // member may be picked again, which raises its share of the mean.
    for (std::uint32_t w = 1; w < n_members; ++w) {
      std::size_t best = n_members;
      double best_dev = 0.0;
      for (std::size_t m = 0; m < n_members; ++m) {
        FQ_TRY(mixed(mix, members[m].raw, w, candidate));
        FQ_ASSIGN_OR_RETURN(const double d, deviance_for_rows(loss, y, candidate, weight, boot));
        // Strict < keeps the lowest member index on equal deviance; the swap keeps the best mix
        // without a copy, and the buffer swapped out is overwritten by the next candidate.
        if (best == n_members || d < best_dev) {
          best = m;
          best_dev = d;
          std::swap(best_candidate, candidate);
        }
      }
      FQ_TRY(bump(best));
      // The winning mix becomes the running mean; best_candidate now holds the old mean's buffer
      // and is kept at h entries for the next pick.
      std::swap(mix, best_candidate);
      best_candidate.resize(h);
    }
    for (std::size_t m = 0; m < n_members; ++m) {
      // A member's share in this bag is its pick count over the n_members picks: three members
      // picked 2, 1 and 0 times get 2/3, 1/3 and 0.
      weights[m] += static_cast<double>(counts[m]) / static_cast<double>(n_members);
    }
  }
  // Averaging the per-bag shares over the bags keeps the weights summing to 1 up to rounding.
  for (double& w : weights) w /= static_cast<double>(selection_bags);
  return weights;
}

Result<Model> fit_greedy_select(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                                const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  const GreedySelect& greedy = config.booster.ensemble.greedy;
  // The split depends only on the row count and the seed, so every candidate trains and is scored
  // on the same rows.
  FQ_ASSIGN_OR_RETURN(const HeldOutSplit split, greedy_held_out_split(matrix.n_rows, spec.seed));
  FQ_ASSIGN_OR_RETURN(OwnedFitData train, row_subset(matrix, y, spec.weight, spec.exposure, split.train));
  HeldOut held;
  FQ_ASSIGN_OR_RETURN(held.data, row_subset(matrix, y, spec.weight, spec.exposure, split.held_out));
  std::vector<float> ones;
  // held_weight is a span, so any buffer it views, ones included, must stay alive while the
  // library is built and scored.
  FQ_ASSIGN_OR_RETURN(const std::span<const float> held_weight,
                      run_weights(held.data.weight, held.data.matrix.n_rows, ones));
  std::optional<std::span<const float>> held_offset;
  if (held.data.exposure) {
    // The held-out offset is computed once and passed to every member's scoring, in line with the
    // exposure its training run used.
    FQ_ASSIGN_OR_RETURN(held.offset, data::compute_offset(*held.data.exposure, held.data.matrix.n_rows));
    held_offset = std::span<const float>(*held.offset);
  }

  std::vector<LibraryMember> library;
  FQ_TRY(guard_alloc("GreedySelect library", [&] { library.reserve(greedy.library_size); }));
  for (std::uint64_t k = 0; k < greedy.library_size; ++k) {
    FQ_ASSIGN_OR_RETURN(const GridPoint point, grid_point(greedy.grid, k));
    // Each candidate copies the whole config, resets the ensemble spec to its default and
    // overrides four settings from the grid point; validate refuses out-of-range grid values
    // before any fitting.
    Config candidate = config;
    candidate.booster.ensemble = EnsembleSpec{};
    candidate.lambda_ = point.lambda;
    candidate.learning_rate = point.learning_rate;
    candidate.n_trees = point.n_trees;
    candidate.booster.random_strength = point.random_strength;
    FQ_TRY(candidate.validate());
    // The run spec keeps the caller's loss, monotone map, floor and hook, but takes the training
    // subset's weight and exposure, the point's interaction order and its own seed.
    FitSpec s;
    s.interaction = spec.interaction;
    s.interaction.max_order = point.max_interaction_order;
    s.loss = spec.loss;
    s.weight = train.weight;
    s.exposure = train.exposure;
    s.monotone = spec.monotone;
    s.floor = spec.floor;
    s.seed = candidate_seed(spec.seed, k, point.max_bin);
    s.on_iteration = spec.on_iteration;
    LibraryMember member;
    FQ_ASSIGN_OR_RETURN(member.model, fit_single(candidate, train.matrix, train.y, s, encoders));
    FQ_TRY(guard_alloc("GreedySelect raw eval", [&] { member.raw.resize(held.data.matrix.n_rows); }));
    // Raw scores on the held-out rows, in held-out order, are what the selection mixes; their
    // deviance ranks the members for the seed pick.
    FQ_TRY(member.model.score_trees(held.data.matrix, held_offset, member.raw));
    FQ_ASSIGN_OR_RETURN(const float d, spec.loss->deviance(held.data.y, member.raw, held_weight));
    member.deviance = static_cast<double>(d);
    library.push_back(std::move(member));
  }
  FQ_ASSIGN_OR_RETURN(const std::vector<double> weights,
                      greedy_selection_weights(library, held.data.y, held_weight, *spec.loss, greedy.selection_bags,
                                               greedy.seed_top_n, spec.seed));
  std::vector<WeightedModel> chosen;
  FQ_TRY(guard_alloc("GreedySelect soup", [&] {
    for (std::size_t m = 0; m < library.size(); ++m) {
      // Only members picked at least once enter the soup; their models are moved out of the
      // library, which is not read afterwards.
      if (weights[m] > 0.0) chosen.push_back(WeightedModel{std::move(library[m].model), weights[m]});
    }
  }));
  return soup_models(chosen);
}

}  // namespace fq::engine
