// Every input kept for the fuzzed readers, replayed through the same steps
// the fuzzers take (fuzz/readers.h): the seeds, valid documents the readers
// must accept, and the inputs a fuzzer once broke a reader with, which must
// now be answered without a crash or a sanitizer report.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/readers.h"

namespace {

namespace fs = std::filesystem;

const char* const kReaders[] = {"model_binary",    "model_json",   "multiclass_binary",
                                "multiclass_json", "rating_basis", "cat_labels"};

std::vector<fs::path> inputs_in(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint8_t> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ReaderReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(ReaderReplay, AcceptsEverySeed) {
  const fq::fuzz::Reader read = fq::fuzz::reader_named(GetParam());
  ASSERT_NE(read, nullptr);
  const auto seeds = inputs_in(fs::path(FQ_FUZZ_DIR) / "corpus" / GetParam());
  ASSERT_GE(seeds.size(), 2u) << "run fuzz/make_seeds.py";
  for (const fs::path& seed : seeds) EXPECT_TRUE(read(contents(seed))) << seed;
}

TEST_P(ReaderReplay, AnswersEveryInputThatOnceBrokeIt) {
  const fq::fuzz::Reader read = fq::fuzz::reader_named(GetParam());
  ASSERT_NE(read, nullptr);
  for (const fs::path& input : inputs_in(fs::path(FQ_FUZZ_DIR) / "regressions" / GetParam())) {
    SCOPED_TRACE(input.string());
    (void)read(contents(input));
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderReplay, ::testing::ValuesIn(kReaders));

}  // namespace
