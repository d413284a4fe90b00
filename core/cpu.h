// The processor's instruction-set level, detected once per process.
//
// Hot kernels keep a plain path and faster ones for wider instruction sets.
// Every such kernel takes an `Isa` and runs the best path it has at or below
// that level; the level only picks code, never a result: every path gives
// the bits of the plain one (no fused multiply-add, plain IEEE lanes). A
// kernel is never handed a level above `detected_isa()` in production; tests
// sweep `supported_isas()` to compare each path with the plain one.
//
// The levels are ordered, each one including the ones below it:
//
//   Scalar  no run-time extension: plain C++, any target
//   Sse2    128-bit double lanes (the x86-64 baseline)
//   Avx     256-bit double lanes
//   Avx2    256-bit integer lanes and popcnt
//   Avx512  avx512f + avx512bw (512-bit byte compares into masks)
//
// Intrinsics and x86 target attributes are compiled only under FQ_X86, so
// the core builds on other targets with the Scalar paths alone.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#define FQ_X86 1
#else
#define FQ_X86 0
#endif

namespace fq {

enum class Isa : std::uint8_t { Scalar, Sse2, Avx, Avx2, Avx512 };

inline constexpr std::array<Isa, 5> kIsaLevels{Isa::Scalar, Isa::Sse2, Isa::Avx, Isa::Avx2, Isa::Avx512};

// The highest level this processor and its operating system run; computed
// on the first call, which is safe from any thread.
Isa detected_isa();

// `isa` lowered to the detected level, so that a kernel asked for a path
// this processor lacks runs the best one it has instead of faulting.
Isa runnable(Isa isa);

// Whether `isa` is at or below the detected level.
bool isa_supported(Isa isa);

// Scalar up to `detected_isa()`, ascending.
std::vector<Isa> supported_isas();

std::string_view isa_name(Isa isa);

}  // namespace fq
