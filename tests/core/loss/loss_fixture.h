// Small helpers shared by the loss tests.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "core/error.h"

namespace fq::loss::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();
using Vec = std::vector<float>;

// The payload message of a failed call, or "<ok>".
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace fq::loss::testing
