/*
 * Computes how much each tree counts under DART dropout and Nesterov momentum. dart_drop_mask
 * draws a seeded 0/1 mask for iteration r, and raw_minus_dropped and apply_dart_normalization both
 * read that same mask: the first subtracts the dropped trees from the raw scores, the second
 * rescales their alphas and returns the new tree's weight. collect_tree_alphas, combine_alphas and
 * set_tree_alphas form a read, extrapolate, write round trip on the alphas, with nesterov_momentum
 * supplying x. Allocation failures caught here come back as Internal errors instead of exceptions.
 */
#include "core/engine/tree_weights.h"

#include <cmath>
#include <limits>

#include "core/engine/score.h"
#include "core/format.h"
#include "core/parallel.h"
#include "core/rng.h"

namespace fq::engine {
namespace {

// Upper bound used to reject a float64 result that would overflow when narrowed to float32.
constexpr double kF32Max = std::numeric_limits<float>::max();
// Rows handed to each parallel chunk of raw_minus_dropped.
constexpr std::size_t kRowChunk = 65536;

}  // namespace

Result<std::vector<std::uint8_t>> dart_drop_mask(std::optional<float> rate, std::uint64_t seed, std::uint32_t r,
                                                 std::size_t n_trees) {
  std::vector<std::uint8_t> mask;
  // No rate means DART is off: the mask is empty, not all zeros.
  if (!rate) return mask;
  // Checked before allocating, so an oversized request fails without touching memory.
  if (n_trees > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::invalid_input("DART supports at most u32::MAX trees"));
  }
  try {
    mask.resize(n_trees);
  } catch (...) {
    return fail(CoreError::internal("DART mask allocation failed"));
  }
  const double threshold = static_cast<double>(*rate);
  // The iteration seed mixes the user seed, a DART salt and r, so each round draws a different
  // mask. Each tree's draw then depends only on this value and t.
  const std::uint64_t s = seed ^ rng::kSaltDart ^ (std::uint64_t{r} * rng::kGolden);
  for (std::size_t t = 0; t < n_trees; ++t) {
    const double u = rng::unit(rng::mix(s ^ (static_cast<std::uint64_t>(t) * rng::kStride)));
    // Strict comparison: with rate 0.3, a draw of 0.25 drops the tree and a draw of exactly 0.3
    // keeps it.
    mask[t] = threshold > u ? 1 : 0;
  }
  return mask;
}

Result<std::vector<float>> raw_minus_dropped(std::span<const float> raw, const data::BinnedMatrix& matrix,
                                             std::span<const ScaledTree> trees, std::span<const std::uint8_t> mask) {
  if (mask.size() != trees.size()) {
    return fail(CoreError::shape_mismatch("DART drop mask length does not match tree count"));
  }
  std::vector<ScaledTree> dropped;
  std::vector<float> out;
  try {
    for (std::size_t t = 0; t < trees.size(); ++t) {
      // Dropped trees are copied in model order, which fixes the order of the float64 subtractions
      // below.
      if (mask[t]) dropped.push_back(trees[t]);
    }
    out.resize(raw.size());
  } catch (...) {
    return fail(CoreError::internal("DART raw allocation failed"));
  }
  // Row i is looked up in the matrix through bound[t].leaf(i), so raw may not have more rows than
  // the matrix.
  if (raw.size() > matrix.n_rows) return fail(CoreError::internal("DART raw row escaped the matrix"));
  FQ_ASSIGN_OR_RETURN(const std::vector<BoundTree> bound, bind_trees(dropped, matrix));
  FQ_TRY(par::for_each_chunk<kRowChunk>(raw.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    for (std::size_t i = begin; i < end; ++i) {
      double v = static_cast<double>(raw[i]);
      for (std::size_t t = 0; t < bound.size(); ++t) {
        // Each row starts from its float32 raw value widened to double and subtracts alpha x leaf
        // per dropped tree, all in float64.
        v -= static_cast<double>(dropped[t].alpha) * static_cast<double>(dropped[t].tree.leaves[bound[t].leaf(i)]);
      }
      // Also runs when nothing is dropped, so a non-finite raw value fails here even with an
      // all-zero mask. The range test stops the cast to float from producing infinity.
      if (!std::isfinite(v) || std::fabs(v) > kF32Max) {
        return fail(CoreError::invalid_input("DART dropout raw is not finite/representable as f32"));
      }
      out[i] = static_cast<float>(v);
    }
    return {};
  }));
  return out;
}

Result<float> apply_dart_normalization(std::vector<ScaledTree>& trees, std::span<const std::uint8_t> mask,
                                       bool normalize) {
  if (mask.size() != trees.size()) {
    return fail(CoreError::shape_mismatch("DART normalization mask length does not match tree count"));
  }
  std::size_t k = 0;
  for (const std::uint8_t m : mask) k += m ? 1 : 0;
  // No normalization, or no tree dropped: the trees are unchanged and the new tree's weight is 1.
  if (!normalize || k == 0) return 1.0f;
  const auto kf = static_cast<float>(k);
  // Example: k = 3 dropped trees gives scale 0.75 for each dropped alpha and 0.25 for the new
  // tree.
  const float scale = kf / (kf + 1.0f);
  // Checked before anything changes, so a failure leaves the trees alone.
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (mask[t] && !std::isfinite(trees[t].alpha * scale)) {
      return fail(CoreError::invalid_input("DART normalized alpha is not finite"));
    }
  }
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (mask[t]) trees[t].alpha = trees[t].alpha * scale;
  }
  return 1.0f / (kf + 1.0f);
}

Result<std::vector<float>> collect_tree_alphas(std::span<const ScaledTree> trees) {
  std::vector<float> alphas;
  try {
    alphas.reserve(trees.size());
  } catch (...) {
    return fail(CoreError::internal("AGBM alpha allocation failed"));
  }
  for (const ScaledTree& st : trees) {
    // Stops at the first non-finite alpha and returns only the error.
    if (!std::isfinite(st.alpha)) return fail(CoreError::invalid_input("AGBM tree alpha must be finite"));
    alphas.push_back(st.alpha);
  }
  return alphas;
}

Status set_tree_alphas(std::vector<ScaledTree>& trees, std::span<const float> alphas) {
  if (alphas.size() != trees.size()) {
    return fail(CoreError::shape_mismatch("AGBM alpha vector length does not match tree count"));
  }
  // Every alpha is validated before any is written, so a failure leaves the trees unchanged.
  for (const float a : alphas) {
    if (!std::isfinite(a)) return fail(CoreError::invalid_input("AGBM alpha must be finite"));
  }
  for (std::size_t t = 0; t < trees.size(); ++t) trees[t].alpha = alphas[t];
  return {};
}

Result<std::vector<float>> combine_alphas(std::span<const float> current, std::span<const float> previous,
                                          float momentum) {
  // previous may be shorter than current; the trees past its end extrapolate from 0.
  if (previous.size() > current.size()) {
    return fail(CoreError::internal("AGBM previous alpha vector longer than current"));
  }
  std::vector<float> out;
  try {
    out.resize(current.size());
  } catch (...) {
    return fail(CoreError::internal("AGBM combined alpha allocation failed"));
  }
  for (std::size_t t = 0; t < current.size(); ++t) {
    const float prev = t < previous.size() ? previous[t] : 0.0f;
    // Example with x = 0.5: current 1.0 and previous 0.8 give 1.0 x 1.5 - 0.8 x 0.5 = 1.1. A tree
    // with no previous entry gets current x 1.5.
    const float v = current[t] * (1.0f + momentum) - prev * momentum;
    // Fails on the first non-finite value; no partial vector is returned.
    if (!std::isfinite(v)) return fail(CoreError::invalid_input("AGBM combined alpha is not finite"));
    out[t] = v;
  }
  return out;
}

float nesterov_momentum(std::uint32_t r) {
  // r = 0 gives 0 (no extrapolation), r = 2 gives 0.5, and x approaches 1 as r grows.
  return 1.0f - 2.0f / (static_cast<float>(r) + 2.0f);
}

}  // namespace fq::engine
