#include "core/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace fq {
namespace {

// The levels a test sweep runs are exactly Scalar up to the detected one, in
// order, and each of them is one the processor reports every feature of.
TEST(Cpu, SupportedLevelsAreTheDetectedOneAndEveryLevelBelow) {
  const std::vector<Isa> levels = supported_isas();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), Isa::Scalar);
  EXPECT_EQ(levels.back(), detected_isa());
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i], kIsaLevels[i]);
  for (const Isa isa : kIsaLevels) EXPECT_EQ(isa_supported(isa), isa <= detected_isa()) << isa_name(isa);
#if FQ_X86
  struct Level {
    Isa isa;
    std::vector<bool> features;
  };
  const Level wants[] = {
      {Isa::Sse2, {static_cast<bool>(__builtin_cpu_supports("sse2"))}},
      {Isa::Avx, {static_cast<bool>(__builtin_cpu_supports("avx"))}},
      {Isa::Avx2, {static_cast<bool>(__builtin_cpu_supports("avx2")), static_cast<bool>(__builtin_cpu_supports("popcnt"))}},
      {Isa::Avx512,
       {static_cast<bool>(__builtin_cpu_supports("avx512f")), static_cast<bool>(__builtin_cpu_supports("avx512bw"))}},
  };
  bool all_below = true;
  for (const Level& level : wants) {
    all_below = all_below && std::all_of(level.features.begin(), level.features.end(), [](bool f) { return f; });
    EXPECT_EQ(isa_supported(level.isa), all_below) << isa_name(level.isa);
  }
#else
  EXPECT_EQ(detected_isa(), Isa::Scalar);
#endif
}

}  // namespace
}  // namespace fq
