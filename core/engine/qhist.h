// Quantized level histograms: the same `Hist` as the float path, accumulated
// from per-tree int32 quantizations of the gradients and hessians.
//
// Each tree quantizes g and h once (scale chosen so the largest magnitude
// maps to about 2^30, halves rounded up or down by a seeded hash of the row),
// the level histograms add the integers in int64, and the assembly converts a
// sum back with the float64 reciprocal of the float32 scale. Integer sums are
// exact, so g and h do not depend on chunking or summation order at all;
// only the float64 weight sums of user weights keep the float path's
// chunking rule (8192-row chunks over more than 32767 rows, merged in chunk
// order). Sibling subtraction then runs on the assembled `Hist` as before,
// and the leaf values are still computed from the float32 gradients.
//
// Overflow cannot happen within the admitted shapes: a quantized magnitude is
// at most 2^30 (1 + 2^-24) + 1 (the float32 rounding of the scale) and a row
// list at most u32::MAX long, so every int64 sum stays below 2^63 and every
// count fits uint32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/data/bin.h"
#include "core/engine/hist.h"
#include "core/error.h"
#include "core/loss/grad_hess.h"

namespace fq::engine {

// One tree's quantized statistics: an integer q stands for q / scale.
struct QuantGradHess {
  std::vector<std::int32_t> qg;
  std::vector<std::int32_t> qh;
  float scale_g = 1.0f;
  float scale_h = 1.0f;
};

// Quantizes every row of `gh`; `seed` and `round` pick how exact halves fall.
Result<QuantGradHess> quantize_grad_hess(const loss::GradHess& gh, std::uint64_t seed, std::uint32_t round);

// The rounding of one scaled value with tie code `code` (2i for g[i], 2i + 1
// for h[i]) under tie key `key`, before the int32 range check.
double quantize_round(double v, std::uint64_t code, std::uint64_t key);
// The tie key of a seed and round.
std::uint64_t quantize_tie_key(std::uint64_t seed, std::uint32_t round);

// One axis of one level. Cell index = bin + n_bins * leaf.
struct AxisQHist {
  std::size_t n_leaves = 0;
  std::size_t n_bins = 0;
  std::vector<std::int64_t> g;
  std::vector<std::int64_t> h;
  std::vector<double> wsum;
  std::vector<std::uint32_t> count;

  static Result<AxisQHist> try_zeros(std::size_t n_leaves, std::size_t n_bins);
  bool operator==(const AxisQHist&) const = default;
};

struct QHistInput {
  const data::BinnedMatrix& matrix;
  const QuantGradHess* q = nullptr;  // missing: the build fails
  std::span<const std::uint32_t> rows;
  std::span<const std::uint8_t> leaf_map;
  std::size_t n_leaves = 1;
  std::span<const float> weights;
  bool unit_weights = true;
};

// One axis over `in.rows`, single-threaded, in row-list order.
Result<AxisQHist> accumulate_axis_quantized_sequential(const QHistInput& in, std::uint32_t axis);

// One axis with the chunking rule; chunks run on the thread pool and merge in
// chunk order.
Result<AxisQHist> accumulate_axis_quantized(const QHistInput& in, std::uint32_t axis);

// Per-axis integer histograms (in candidate order) converted into a level
// `Hist` with the scales of `q`.
Result<Hist> assemble_quantized_histogram(std::span<const AxisQHist> per_axis, std::size_t n_leaves,
                                          const QuantGradHess& q);

// All candidate axes of a level, assembled in the order of `axes`.
Result<Hist> build_quantized_histogram(const QHistInput& in, std::span<const std::uint32_t> axes);

}  // namespace fq::engine
