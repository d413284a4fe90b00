/*
 * Turns per-row exposures into log offsets, one per row, failing on a length mismatch or any bad
 * entry; an exposure of 2.0 gives an offset of about 0.693.
 */
#include "core/data/exposure.h"

#include <cmath>

#include "core/format.h"

namespace fq::data {

Result<std::vector<float>> compute_offset(std::span<const float> exposure, std::size_t n_rows) {
  if (exposure.size() != n_rows) {
    return fail(CoreError::shape_mismatch(fmt::cat("exposure len ", exposure.size(), " != n_rows ", n_rows)));
  }
  std::vector<float> offset;
  FQ_TRY(guard_alloc("offset", [&] { offset.resize(n_rows); }));
  for (std::size_t i = 0; i < n_rows; ++i) {
    const float e = exposure[i];
    // Zero and negative exposures are refused because their logarithm is not finite.
    if (!std::isfinite(e) || !(e > 0.0f)) {
      return fail(CoreError::invalid_input("exposure entries must be finite and > 0"));
    }
    offset[i] = std::log(e);
  }
  return offset;
}

}  // namespace fq::data
