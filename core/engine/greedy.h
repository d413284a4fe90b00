// Greedy library selection: a library of boosting runs over a grid of
// candidate settings, scored on a held-out share of the rows, and combined by
// bagged greedy forward selection with replacement into one soup.
//
//   held-out split (hashed row keys, about a fifth held out)
//   -> candidate k = 0 .. library_size-1: the grid point of k's mixed radix,
//      its own seed, fit_single on the training rows, raw scores and
//      deviance on the held-out rows
//   -> per selection bag: a bootstrap of the held-out rows, a seed member
//      among the best `seed_top_n`, then L - 1 greedy picks of the member
//      whose addition to the running mean scores best
//   -> weight = picks / L, averaged over the bags -> soup of the members
//      with weight > 0
//
// Candidates are fitted one after another on the calling thread; each uses
// the pool inside its run. With exposure the held-out scores carry each
// row's offset, as the candidates were fitted with it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/cat/encoder.h"
#include "core/data/bin.h"
#include "core/engine/boost.h"
#include "core/engine/config.h"
#include "core/engine/model.h"
#include "core/error.h"
#include "core/loss/loss.h"

namespace fq::engine {

struct LibraryMember {
  Model model;
  std::vector<float> raw;  // on the held-out rows, in their order
  double deviance = 0.0;   // on the held-out rows
};

struct HeldOutSplit {
  std::vector<std::uint32_t> train;     // ascending
  std::vector<std::uint32_t> held_out;  // ascending
};

// The first min(n - 1, max(1, n / 5)) rows by hashed key are held out.
Result<HeldOutSplit> greedy_held_out_split(std::uint32_t n_rows, std::uint64_t seed);

// The candidate settings of library member k: its indices into the grid's
// lists by mixed radix, max_bin first.
struct GridPoint {
  std::uint16_t max_bin = 0;
  float lambda = 0.0f;
  float learning_rate = 0.0f;
  std::uint32_t n_trees = 0;
  std::uint8_t max_interaction_order = 0;
  float random_strength = 0.0f;
};
Result<GridPoint> grid_point(const HpGrid& grid, std::uint64_t k);
std::uint64_t candidate_seed(std::uint64_t seed, std::uint64_t k, std::uint16_t max_bin);

// One weight per member, summing to 1 up to rounding.
Result<std::vector<double>> greedy_selection_weights(std::span<const LibraryMember> members,
                                                     std::span<const float> y, std::span<const float> weight,
                                                     const loss::Loss& loss, std::uint16_t selection_bags,
                                                     std::uint8_t seed_top_n, std::uint64_t seed);

// The `GreedySelect` branch of `fit`, after the input checks.
Result<Model> fit_greedy_select(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                                const FitSpec& spec, const cat::CatEncoderStore& encoders);

}  // namespace fq::engine
