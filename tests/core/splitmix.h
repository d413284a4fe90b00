// The seeded draws' hash written out from its definition, for tests whose
// expected samples, folds and permutations must not come from the code under
// test (core/rng.h).
#pragma once

#include <cstdint>

namespace fq::testing {

// SplitMix64's output function.
constexpr std::uint64_t splitmix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

inline constexpr std::uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ULL;  // multiplies an iteration
inline constexpr std::uint64_t kItemStride = 0x94D049BB133111EBULL;   // multiplies an item index

}  // namespace fq::testing
