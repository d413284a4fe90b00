// The two small steps at the ends of a single-output boosting run.
//
// Before the loop, `resolve_monotone` turns the caller's monotone map (text
// keys naming model axes, "f0", "f1", ...) into one direction code per axis
// for the tree learner. After the loop, `reanchor_delta` gives the constant
// that, added to the base score, makes the fitted scores reproduce the
// weighted observed total in the loss's link (the balance property): a zero
// weighted mean residual for the identity link, equal predicted and observed
// totals for the log link, equal predicted and observed positives for the
// logit link. Trees are never changed by reanchoring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/loss/objective.h"

namespace fq::engine {

enum class MonotoneDirection : std::uint8_t { Increasing = 0, Decreasing = 1, None = 2 };

// Ordered by key in ascending byte order (std::string compares its chars as
// unsigned), which fixes which of two keys naming one axis ("f01", "f1")
// wins: the later one.
using MonotoneMap = std::map<std::string, MonotoneDirection>;

// One code per axis (kMonotoneIncreasing, kMonotoneDecreasing or
// kMonotoneNone). A key must read "f" then an unsigned decimal (an optional
// '+', one or more digits, no overflow) below n_axes.
Result<std::vector<std::uint8_t>> resolve_monotone(const MonotoneMap& monotone, std::size_t n_axes);

// The intercept shift that restores the balance property of `raw` (offsets
// included) against y under `weight`; all sums in float64. The logit link has
// no closed form and is solved by 96 bisection steps on [-60, 60].
Result<double> reanchor_delta(loss::Link link, std::span<const float> y, std::span<const float> weight,
                              std::span<const float> raw);

// f0 + delta in float64, stored as float32; refused when it leaves the
// float32 range.
Result<float> reanchored_base(float f0, double delta);

}  // namespace fq::engine
