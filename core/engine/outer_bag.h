// Outer bagging: whole boosting runs on resampled copies of the training
// rows, averaged into one model (the soup), optionally with cell
// corrections fitted on the bags' out-of-bag residuals.
//
//   bag b = 0 .. n_bags-1, concurrently on the fit's pool:
//     rows (subagging or bootstrap, seeded by (seed, b)) -> own data copy
//     -> fit_single with seed_b -> out-of-bag raw scores (cell refit only)
//   -> results in bag order -> soup (weights 1 / n_bags)
//   -> cell corrections from the out-of-bag residuals, guarded
//
// Each bag's run uses the pool only as a task of the bag loop, so its
// kernels run on its own thread, and every bag's model is the same for any
// thread count. A failing bag fails the fit and nothing of the soup is
// built. With one bag the fit is exactly a plain run on the full data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/cat/encoder.h"
#include "core/data/bin.h"
#include "core/engine/boost.h"
#include "core/engine/config.h"
#include "core/engine/model.h"
#include "core/error.h"

namespace fq::engine {

// The `OuterBag` branch of `fit`, after the input checks.
Result<Model> fit_outer_bag(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                            const FitSpec& spec, const cat::CatEncoderStore& encoders);

// Rows per subagging bag: bag_subsample x n in float64 rounded to the
// nearest integer (halves away from zero, saturating), at least 1, at most
// n.
std::uint64_t subagging_size(float bag_subsample, std::size_t n);

// The seed of bag b's run.
std::uint64_t bag_seed(std::uint64_t seed, std::uint32_t b);

// The profiler's lines of outer bagging.
std::string structures_line(std::uint64_t n_rows, std::uint64_t n_features, std::uint64_t bag_rows,
                            std::uint32_t n_bags);
std::string bag_loop_line(double bag_loop, double soup);
// `shrink` none: the guard rows all weighed 0 and the bank was dropped.
std::string cell_refit_line(double solve, std::optional<double> shrink, double guard, std::size_t supports);
std::string bag_loop_refit_line(double bag_loop, double oob_predict, double soup, double attach);

}  // namespace fq::engine
