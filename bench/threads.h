// Thread scopes for benchmarks: a figure for n threads is measured on n.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/parallel.h"

namespace fq::bench {

// A team of exactly n threads for the parallel calls of this thread while the
// scope lives; a benchmark that cannot have them stops rather than report a
// figure for fewer.
inline std::unique_ptr<par::ThreadsForCall> exactly_threads(std::size_t n) {
  Result<std::unique_ptr<par::ThreadsForCall>> scope = par::ThreadsForCall::create(n);
  if (!scope) {
    std::fprintf(stderr, "%s\n", scope.error().render().c_str());
    std::exit(1);
  }
  return std::move(*scope);
}

}  // namespace fq::bench
