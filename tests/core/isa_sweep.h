// A TEST_P fixture over every instruction-set level: each kernel test runs
// once per level and is skipped, not failed, at a level this processor lacks.
//
//   class HistPaths : public fq::testing::IsaSweep {};
//   TEST_P(HistPaths, EqualsTheReference) { ... GetParam() ... }
//   FQ_INSTANTIATE_ISA_SWEEP(HistPaths);
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/cpu.h"

namespace fq {

inline void PrintTo(Isa isa, std::ostream* os) { *os << isa_name(isa); }

}  // namespace fq

namespace fq::testing {

// Marks the running test skipped when called from its SetUp.
inline void skip_unless_supported(Isa isa) {
  if (!isa_supported(isa)) GTEST_SKIP() << "this processor lacks " << isa_name(isa);
}

class IsaSweep : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override { skip_unless_supported(GetParam()); }
};

inline std::string isa_param_name(const ::testing::TestParamInfo<Isa>& info) {
  return std::string(isa_name(info.param));
}

}  // namespace fq::testing

#define FQ_INSTANTIATE_ISA_SWEEP(Suite) \
  INSTANTIATE_TEST_SUITE_P(EveryIsa, Suite, ::testing::ValuesIn(::fq::kIsaLevels), ::fq::testing::isa_param_name)
