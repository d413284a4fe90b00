#include "core/engine/leaf_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/isa_sweep.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using testing::all_rows;
using testing::random_matrix;

class LeafBitPaths : public ::fq::testing::IsaSweep {};

// The leaf rule and the per-piece node counts, written out row by row.
void expect_leaf_rule(const data::BinnedMatrix& m, const Split& split, unsigned level,
                      std::span<const std::uint32_t> rows, std::vector<std::uint8_t> before,
                      const std::vector<std::uint8_t>& after, const PieceCounts& counts, const std::string& what) {
  for (const std::uint32_t r : rows) {
    const std::uint8_t b = m.data[split.axis][r];
    const bool low = b == 0 ? split.missing_left : b <= split.bin_le;
    if (low) before[r] = static_cast<std::uint8_t>(before[r] | (1u << level));
  }
  ASSERT_TRUE(after == before) << what;
  ASSERT_EQ(counts.size(), (rows.size() + kSiblingPieceRows - 1) / kSiblingPieceRows) << what;
  for (std::size_t c = 0; c < counts.size(); ++c) {
    std::array<std::uint32_t, 128> want{};
    for (std::size_t i = c * kSiblingPieceRows; i < std::min(rows.size(), (c + 1) * kSiblingPieceRows); ++i) {
      ++want[before[rows[i]]];
    }
    ASSERT_TRUE(counts[c] == want) << what << " piece " << c;
  }
}

// Row counts with tails shorter than a vector step and several pieces; a
// sample of every row (the vector path) and a shuffled subset (the listed
// path), every level, thresholds at both ends of the codes and the missing
// bin on both sides.
TEST_P(LeafBitPaths, EveryLevelThresholdAndRowListFollowsTheLeafRule) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{31}, std::size_t{33}, std::size_t{100},
                              2 * kSiblingPieceRows + 17}) {
    const data::BinnedMatrix m = random_matrix(n, {256}, n);
    std::mt19937_64 gen(n + 1);
    std::vector<std::uint32_t> subset = all_rows(n);
    std::shuffle(subset.begin(), subset.end(), gen);
    subset.resize((n + 1) / 2);
    for (unsigned level = 0; level < 3; ++level) {
      std::vector<std::uint8_t> prior(n);
      for (auto& l : prior) l = static_cast<std::uint8_t>(gen() % (1u << level));
      for (const std::uint8_t bin_le : {1, 127, 128, 254, 255}) {
        for (const bool missing_left : {false, true}) {
          const Split split{0, bin_le, missing_left};
          for (const bool every_row : {true, false}) {
            const std::vector<std::uint32_t> rows = every_row ? all_rows(n) : subset;
            ASSERT_EQ(is_every_row(rows, n), every_row || n == 1);
            for (int threads : {1, 2}) {
              const auto guard = fq::testing::exactly_threads(threads);
              std::vector<std::uint8_t> leaf_map = prior;
              PieceCounts counts;
              const Status st = set_leaf_bits(m, split, level, rows, is_every_row(rows, n), leaf_map, counts,
                                              GetParam());
              ASSERT_TRUE(st.has_value()) << st.error().render();
              expect_leaf_rule(m, split, level, rows, prior, leaf_map, counts,
                               "n " + std::to_string(n) + " level " + std::to_string(level) + " bin_le " +
                                   std::to_string(bin_le) + " missing_left " + std::to_string(missing_left) +
                                   " every_row " + std::to_string(every_row) + " threads " + std::to_string(threads));
            }
          }
        }
      }
    }
  }
}

// A node beyond the level, in the first piece or only in the tail after the
// last vector step, and rows beyond the leaf map or the column.
TEST_P(LeafBitPaths, DefectsAreInternalErrorsOnEveryPath) {
  struct Case {
    std::size_t n;
    std::size_t stray_row;  // gets node 2^(level + 1) before the call
    std::size_t leaf_map_size, column_size;
    const char* message;
  };
  const Case cases[] = {
      {100, 0, 100, 100, "leaf set node beyond the level"},
      {100, 99, 100, 100, "leaf set node beyond the level"},
      {kSiblingPieceRows + 5, kSiblingPieceRows + 4, kSiblingPieceRows + 5, kSiblingPieceRows + 5,
       "leaf set node beyond the level"},
      {100, 100, 99, 100, "leaf set"},
      {100, 100, 100, 99, "split col"},
  };
  for (const Case& c : cases) {
    for (unsigned level = 0; level < 3; ++level) {
      data::BinnedMatrix m = random_matrix(c.n, {256}, 3);
      m.data[0].resize(c.column_size);
      std::vector<std::uint8_t> leaf_map(c.leaf_map_size, 0);
      if (c.stray_row < leaf_map.size()) leaf_map[c.stray_row] = static_cast<std::uint8_t>(2u << level);
      const std::vector<std::uint32_t> rows = all_rows(c.n);
      PieceCounts counts;
      const Status st = set_leaf_bits(m, Split{0, 100, true}, level, rows, true, leaf_map, counts, GetParam());
      ASSERT_FALSE(st.has_value()) << c.message;
      EXPECT_EQ(st.error().message(), c.message) << "level " << level;
    }
  }
}

FQ_INSTANTIATE_ISA_SWEEP(LeafBitPaths);

}  // namespace
}  // namespace fq::engine
