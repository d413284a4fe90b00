#include "core/cpu.h"

namespace fq {
namespace {

// A level counts only when every feature of it and of the levels below it is
// present; __builtin_cpu_supports also checks that the operating system
// saves the wider registers.
Isa detect() {
#if FQ_X86
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("sse2")) return Isa::Scalar;
  if (!__builtin_cpu_supports("avx")) return Isa::Sse2;
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("popcnt")) return Isa::Avx;
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw")) return Isa::Avx2;
  return Isa::Avx512;
#else
  return Isa::Scalar;
#endif
}

}  // namespace

Isa detected_isa() {
  static const Isa isa = detect();
  return isa;
}

Isa runnable(Isa isa) { return isa <= detected_isa() ? isa : detected_isa(); }

bool isa_supported(Isa isa) { return isa <= detected_isa(); }

std::vector<Isa> supported_isas() {
  std::vector<Isa> out;
  for (const Isa isa : kIsaLevels) {
    if (isa_supported(isa)) out.push_back(isa);
  }
  return out;
}

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::Scalar:
      return "Scalar";
    case Isa::Sse2:
      return "Sse2";
    case Isa::Avx:
      return "Avx";
    case Isa::Avx2:
      return "Avx2";
    case Isa::Avx512:
      return "Avx512";
  }
  return "unknown";
}

}  // namespace fq
