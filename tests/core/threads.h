// Thread scopes for tests: exactly the threads asked for, or a failed test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "core/parallel.h"

namespace fq::testing {

// Parallel calls on this thread run on a team of exactly n threads while the
// returned scope lives. A team that cannot start all n fails the test instead
// of running on fewer, which would make a thread-count comparison vacuous.
[[nodiscard]] inline std::unique_ptr<par::ThreadsForCall> exactly_threads(std::size_t n) {
  Result<std::unique_ptr<par::ThreadsForCall>> scope = par::ThreadsForCall::create(n);
  if (!scope) {
    ADD_FAILURE() << scope.error().render();
    return nullptr;
  }
  return std::move(*scope);
}

}  // namespace fq::testing
