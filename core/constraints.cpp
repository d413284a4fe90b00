/*
 * Rejects a CredibilityFloor whose float options are not all finite and non-negative, reporting
 * the first bad field by name as an invalid-config error.
 */
#include "core/constraints.h"

#include <cmath>

#include "core/format.h"

namespace fq {

Status CredibilityFloor::validate() const {
  // Pairing each field with its name lets one loop check them in field order.
  const struct {
    const char* name;
    float value;
  } fields[] = {
      {"min_sum_hessian_in_leaf", min_sum_hessian_in_leaf},
      {"min_weight_sum_in_leaf", min_weight_sum_in_leaf},
      {"path_smooth", path_smooth},
  };
  for (const auto& f : fields) {
    // `!(v >= 0)` also refuses NaN; -0.0 >= 0 holds.
    if (!std::isfinite(f.value) || !(f.value >= 0.0f)) {
      return fail(CoreError::invalid_config(
          fmt::cat("CredibilityFloor.", f.name, " must be finite and >= 0, got ", f.value)));
    }
  }
  return {};
}

}  // namespace fq
