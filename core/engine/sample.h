// The seeded draws of a fit: the rows and axes offered to each iteration's
// tree, and the rows of each outer bag.
//
// Every draw is a pure function of the fit's seed, the iteration (or bag)
// and the position of the item, hashed through `rng::mix` with the salt of
// its kind (core/rng.h); nothing carries generator state from one iteration
// to the next, so a fit is reproducible from its seed whatever the thread
// count. Samples are ascending lists of distinct ids, except the bootstrap,
// which keeps its draw order and may repeat rows.
//
// Sizes follow the float64 product of the float32 rate and the count, rounded
// up: a rate of 0.2 on 100 rows keeps ceil(0.2000000029802 * 100) = 21 rows.
// Stored fits depend on that arithmetic, so it stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/loss/grad_hess.h"

namespace fq::engine {

// MVS row sampling: on with a rate (the Python layer passes rates below 1).
struct MvsSetting {
  float rate = 1.0f;
  std::uint32_t min_rows = 1;
};

// The rows of iteration r: the candidates when MVS is off or keeps them all,
// else at least max(ceil(rate * n), min_rows, 1) of them (never more than
// n), drawn without replacement with weight max(sqrt(g^2 + h^2), 1e-12).
Result<std::vector<std::uint32_t>> sample_rows(const std::optional<MvsSetting>& mvs, const loss::GradHess& gh,
                                               std::uint64_t seed, std::uint32_t r,
                                               std::span<const std::uint32_t> candidates);

// The axes of iteration r: ceil(fraction * n) of the candidates (at least
// one), chosen by their hashed keys; all of them when the fraction is >= 1.
Result<std::vector<std::uint32_t>> sample_axes(std::span<const std::uint32_t> candidates, std::uint64_t seed,
                                               std::uint32_t r, float fraction);

// The rows of outer bag b: `m` rows without replacement (subagging) ...
Result<std::vector<std::uint32_t>> subagging_rows(std::uint64_t seed, std::uint32_t b, std::size_t n_rows,
                                                  std::size_t m);
// ... or n_rows rows with replacement in draw order (bootstrap).
Result<std::vector<std::uint32_t>> bootstrap_rows(std::uint64_t seed, std::uint32_t b, std::size_t n_rows);

// ceil(rate * n) in float64, converted to an unsigned count: NaN and
// negative values give 0, values beyond the range saturate.
std::uint64_t ceil_count(float rate, std::size_t n);

}  // namespace fq::engine
