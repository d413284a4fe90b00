// One libFuzzer target; FQ_FUZZ_READER names the reader it drives (one
// binary a reader, built by `make fuzz`).
#include <cstddef>
#include <cstdint>

#include "fuzz/readers.h"

#define FQ_STR2(x) #x
#define FQ_STR(x) FQ_STR2(x)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fq::fuzz::Reader read = fq::fuzz::reader_named(FQ_STR(FQ_FUZZ_READER));
  if (read == nullptr) __builtin_trap();
  (void)read({data, size});
  return 0;
}
