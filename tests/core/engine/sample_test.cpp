/*
 * Checks row sampling, axis sampling and bagging against references rebuilt from the splitmix
 * hash. Each draw hashes the seed, a per-purpose constant, the iteration or bag times
 * kGoldenRatio, and the item times kItemStride. The same arguments therefore give the same picks,
 * while a new seed or iteration gives new ones. Minimum-variance row sampling keeps the largest
 * scaled log keys, axis sampling keeps the smallest hashes, bootstrap draws with replacement and
 * subagging draws without.
 */
#include "core/engine/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/splitmix.h"

namespace fq::engine {
namespace {

using fq::testing::kGoldenRatio;
using fq::testing::kItemStride;
using fq::testing::splitmix;

std::vector<std::uint32_t> iota(std::uint32_t n, std::uint32_t from = 0) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

// The k rows of largest key ln(u) / max(|(g, h)|, 1e-12), then ascending.
std::vector<std::uint32_t> expected_mvs(const loss::GradHess& gh, std::uint64_t seed, std::uint32_t r,
                                        const std::vector<std::uint32_t>& rows, std::size_t k) {
  const std::uint64_t s = seed ^ 0x7EB08EDA39C9CB72ULL ^ (r * kGoldenRatio);
  std::vector<std::pair<double, std::uint32_t>> keyed;
  for (std::size_t p = 0; p < rows.size(); ++p) {
    const double g = gh.g[rows[p]], h = gh.h[rows[p]];
    // The item hashed is the position p in the candidate list, not the row id. The top 53 bits
    // plus one, over 2^53, give u in (0, 1], so ln u is finite and at most 0.
    const double u = static_cast<double>((splitmix(s ^ (p * kItemStride)) >> 11) + 1) / 9007199254740992.0;
    // Dividing by the norm of (g, h) pulls a large-gradient row's key toward 0, so it outranks
    // rows of small norm. The 1e-12 floor keeps a zero-norm row's key finite but far down the
    // order.
    keyed.emplace_back(std::log(u) / std::max(std::sqrt(g * g + h * h), 1e-12), rows[p]);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Equal keys fall back to the smaller row id; the chosen rows are then returned ascending.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::uint32_t> out;
  for (std::size_t j = 0; j < k; ++j) out.push_back(keyed[j].second);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SampleRows, SizesAndTheRowsTheKeysChoose) {
  const loss::GradHess gh = testing::random_grad_hess(200, 3);
  struct Case {
    const char* name;
    float rate;
    std::uint32_t min_rows;
    std::uint32_t n;
    std::size_t kept;
  };
  // kept is ceil(rate · n), raised to min_rows and capped at n. ceil(0.5 · 10) = 5 becomes 8 with
  // floor 8, and 10 with floor 20.
  const Case cases[] = {
      {"half of 10, floor 8", 0.5f, 8, 10, 8},
      {"half of 10, floor 20 keeps all", 0.5f, 20, 10, 10},
      {"half of 10, floor 1", 0.5f, 1, 10, 5},
      {"a rate so small that ceil gives 0 keeps one", 1e-30f, 1, 10, 1},
      // 0.2 as float32 is 0.2000000029802..., so ceil of 100 times it is 21.
      {"the float32 rate widened", 0.2f, 1, 100, 21},
      {"rate 1 keeps all", 1.0f, 1, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Row ids start at 40, so they differ from the hashed positions.
    const std::vector<std::uint32_t> rows = iota(c.n, 40);
    const auto got = sample_rows(MvsSetting{c.rate, c.min_rows}, gh, 11, 2, rows);
    ASSERT_TRUE(got.has_value()) << got.error().render();
    EXPECT_EQ(*got, expected_mvs(gh, 11, 2, rows, c.kept));
  }
  // Off: the candidates themselves, and no candidates give none.
  EXPECT_EQ(sample_rows(std::nullopt, gh, 11, 2, iota(7)).value(), iota(7));
  EXPECT_TRUE(sample_rows(MvsSetting{0.5f, 1}, gh, 11, 2, {}).value().empty());
}

TEST(SampleRows, SeededByIterationAndGuardedAgainstForeignRows) {
  const loss::GradHess gh = testing::random_grad_hess(300, 5);
  const std::vector<std::uint32_t> rows = iota(300);
  const auto a = sample_rows(MvsSetting{0.3f, 1}, gh, 7, 4, rows).value();
  EXPECT_EQ(a, sample_rows(MvsSetting{0.3f, 1}, gh, 7, 4, rows).value());
  EXPECT_NE(a, sample_rows(MvsSetting{0.3f, 1}, gh, 7, 5, rows).value());
  EXPECT_NE(a, sample_rows(MvsSetting{0.3f, 1}, gh, 8, 4, rows).value());
  // Row 300 lies one past the 300 gradients.
  const std::vector<std::uint32_t> beyond = {0, 300};
  EXPECT_EQ(sample_rows(MvsSetting{0.5f, 1}, gh, 7, 4, beyond).error().render(),
            "internal bug: MVS row escaped gradients");
}

TEST(SampleAxes, KeepsCeilOfTheFractionByHashedKeys) {
  const std::vector<std::uint32_t> axes = {2, 3, 5, 7, 11};
  // Axis keys hash the axis id itself, and the k lowest keys win. k = ceil(fraction · 5) gives 1
  // for 0.01 and 3 for 0.5.
  const auto expected = [&](std::uint64_t seed, std::uint32_t r, std::size_t k) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    for (const std::uint32_t a : axes) {
      keyed.emplace_back(splitmix(seed ^ 0xFAC23B68E7272DC8ULL ^ (r * kGoldenRatio) ^ (a * kItemStride)), a);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::uint32_t> out;
    for (std::size_t j = 0; j < k; ++j) out.push_back(keyed[j].second);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sample_axes(axes, 9, 0, 0.01f).value(), expected(9, 0, 1));
  EXPECT_EQ(sample_axes(axes, 9, 3, 0.5f).value(), expected(9, 3, 3));
  // At fraction 1 every axis comes back in its given order.
  EXPECT_EQ(sample_axes(axes, 9, 3, 1.0f).value(), axes);
  EXPECT_TRUE(sample_axes({}, 9, 3, 0.5f).value().empty());
}

TEST(BagRows, SubaggingAndBootstrap) {
  // Bootstrap: n draws of mix(s ^ j * stride) mod n, in draw order.
  const std::uint64_t s = 5 ^ (2 * kGoldenRatio) ^ 0x7EB08EDA39C9CB72ULL;
  std::vector<std::uint32_t> want;
  for (std::uint64_t j = 0; j < 10; ++j) want.push_back(static_cast<std::uint32_t>(splitmix(s ^ (j * kItemStride)) % 10));
  // With one row every draw is 0 mod 1.
  EXPECT_EQ(bootstrap_rows(5, 2, 10).value(), want);
  EXPECT_EQ(bootstrap_rows(5, 2, 1).value(), std::vector<std::uint32_t>{0});
  // Subagging: distinct rows, ascending, seeded by (seed, bag).
  const std::vector<std::uint32_t> half = subagging_rows(5, 2, 10, 5).value();
  ASSERT_EQ(half.size(), 5u);
  EXPECT_TRUE(std::is_sorted(half.begin(), half.end()));
  EXPECT_EQ(std::set<std::uint32_t>(half.begin(), half.end()).size(), 5u);
  EXPECT_EQ(half, subagging_rows(5, 2, 10, 5).value());
  EXPECT_NE(half, subagging_rows(5, 3, 10, 5).value());
  // Asking for all ten rows returns them in order.
  EXPECT_EQ(subagging_rows(5, 2, 10, 10).value(), iota(10));
  // No rows to draw from is bad input, not a remainder modulo 0.
  const auto none = subagging_rows(5, 2, 0, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(none.error().message(), "subagging needs at least one row to draw from, got 0");
}

}  // namespace
}  // namespace fq::engine
