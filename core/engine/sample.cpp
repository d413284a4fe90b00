/*
 * Draws the seeded rows and axes offered to each boosting iteration, and the rows of each outer
 * bag. The row and axis samplers give every candidate a key hashed from the seed, a per-kind salt,
 * the iteration and a position or axis id. They keep the k best keys through best_ids, which
 * returns the ids sorted ascending. Subagging runs a partial Fisher–Yates shuffle on a generator
 * seeded per bag, while the bootstrap hashes each draw position on its own. ceil_count turns a
 * float rate into the sample size the row and axis samplers use.
 */
#include "core/engine/sample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/format.h"
#include "core/parallel.h"
#include "core/rng.h"
#include "core/total_order.h"

namespace fq::engine {
namespace {

constexpr std::size_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Keys of a row sample are computed by fixed blocks of positions on the
// team; each key depends on its position alone.
constexpr std::size_t kKeyChunk = 16384;

// The first k ids by `better`, then ascending: a selection instead of a full
// sort, since only which ids make the cut matters.
template <class Pair, class Better>
std::vector<std::uint32_t> best_ids(std::vector<Pair>& pairs, std::size_t k, Better better) {
  // After nth_element the first k entries are the k best in no fixed order. This needs k <=
  // pairs.size(), which both callers keep by clamping k to n.
  std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k), pairs.end(), better);
  std::vector<std::uint32_t> ids(k);
  for (std::size_t j = 0; j < k; ++j) ids[j] = pairs[j].id;
  // Sorting the kept ids makes the result independent of the order nth_element leaves them in.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::uint64_t ceil_count(float rate, std::size_t n) {
  // Computed in float64 from the float32 rate: a rate of 0.5 on n = 7 gives ceil(3.5) = 4.
  const double c = std::ceil(static_cast<double>(rate) * static_cast<double>(n));
  // Written as !(c > 0) so that NaN, which fails every comparison, also gives 0.
  if (!(c > 0.0)) return 0;
  // Values of 2^64 and above cannot be converted to uint64 without undefined behaviour, so they
  // saturate.
  if (c >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

Result<std::vector<std::uint32_t>> sample_rows(const std::optional<MvsSetting>& mvs, const loss::GradHess& gh,
                                               std::uint64_t seed, std::uint32_t r,
                                               std::span<const std::uint32_t> candidates) {
  const auto all = [&]() -> Result<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> out;
    FQ_TRY(guard_alloc("row sample", [&] { out.assign(candidates.begin(), candidates.end()); }));
    return out;
  };
  if (!mvs || candidates.empty()) return all();
  const std::size_t n = candidates.size();
  // Example: rate 0.1, n = 50, min_rows 8. ceil gives 5, which is raised to 8, capped at 50 and
  // kept at least 1, so k = 8. The final max with 1 covers min_rows 0 together with a zero or NaN
  // rate.
  std::uint64_t k = ceil_count(mvs->rate, n);
  k = std::max<std::uint64_t>(k, mvs->min_rows);
  k = std::min<std::uint64_t>(k, n);
  k = std::max<std::uint64_t>(k, 1);
  // Keeping every row needs no keys, so the candidates come back in their given order, not sorted.
  if (k == n) return all();
  // This check comes after the shortcuts, so a full keep of an oversized list still succeeds.
  if (n > kMaxU32) return fail(CoreError::invalid_input("MVS sampling supports at most u32::MAX rows"));

  // Exponential keys ln(u) / weight: the k largest are a weighted sample
  // without replacement. Larger gradients move a key towards 0.
  struct Keyed {
    double key;
    std::uint32_t id;
  };
  std::vector<Keyed> keyed;
  FQ_TRY(guard_alloc("row sample keys", [&] { keyed.resize(n); }));
  // Salting with the iteration gives each round fresh keys that are still reproducible from the
  // seed.
  const std::uint64_t s = seed ^ rng::kSaltRowSample ^ (std::uint64_t{r} * rng::kGolden);
  FQ_TRY(par::for_each_chunk<kKeyChunk>(n, [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint32_t i = candidates[p];
      // Every candidate must index both the gradients and the hessians; one escape fails the whole
      // sample.
      if (i >= gh.g.size()) return fail(CoreError::internal("MVS row escaped gradients"));
      if (i >= gh.h.size()) return fail(CoreError::internal("MVS row escaped hessians"));
      const double g = static_cast<double>(gh.g[i]);
      const double h = static_cast<double>(gh.h[i]);
      // The 1e-12 floor keeps the division defined when both g and h are zero.
      const double score = std::max(std::sqrt(g * g + h * h), 1e-12);
      // Hashed by position p, not row id, so the key of a row depends on where it sits in the
      // candidate list.
      const double u = rng::unit(rng::mix(s ^ (static_cast<std::uint64_t>(p) * rng::kStride)));
      keyed[p] = Keyed{std::log(u) / score, i};
    }
    return {};
  }));
  std::vector<std::uint32_t> out;
  FQ_TRY(guard_alloc("row sample", [&] {
    out = best_ids(keyed, static_cast<std::size_t>(k), [](const Keyed& a, const Keyed& b) {
      const std::int64_t ka = total_order_key(a.key);
      const std::int64_t kb = total_order_key(b.key);
      // Larger keys win, and ties go to the smaller id, so the pick is deterministic.
      return ka != kb ? ka > kb : a.id < b.id;
    });
  }));
  return out;
}

Result<std::vector<std::uint32_t>> sample_axes(std::span<const std::uint32_t> candidates, std::uint64_t seed,
                                               std::uint32_t r, float fraction) {
  std::vector<std::uint32_t> out;
  // A fraction of 1 or more, or an empty list, returns the candidates unchanged and in their given
  // order.
  if (candidates.empty() || fraction >= 1.0f) {
    FQ_TRY(guard_alloc("axis sample", [&] { out.assign(candidates.begin(), candidates.end()); }));
    return out;
  }
  const std::size_t n = candidates.size();
  std::uint64_t k = ceil_count(fraction, n);
  // A zero, negative or NaN fraction still keeps one axis. For example, fraction 0.25 on 10 axes
  // gives ceil(2.5) = 3.
  k = k == 0 ? 1 : std::min<std::uint64_t>(k, n);
  struct Keyed {
    std::uint64_t key;
    std::uint32_t id;
  };
  const std::uint64_t s = seed ^ rng::kSaltAxisSample ^ (std::uint64_t{r} * rng::kGolden);
  FQ_TRY(guard_alloc("axis sample", [&] {
    std::vector<Keyed> keyed(n);
    for (std::size_t p = 0; p < n; ++p) {
      const std::uint32_t a = candidates[p];
      // Hashed by axis id, not position, so within an iteration an axis gets the same key
      // whichever list holds it.
      keyed[p] = Keyed{rng::mix(s ^ (std::uint64_t{a} * rng::kStride)), a};
    }
    // The smallest hashed keys are kept, and ties go to the smaller id.
    out = best_ids(keyed, static_cast<std::size_t>(k),
                   [](const Keyed& x, const Keyed& y) { return x.key != y.key ? x.key < y.key : x.id < y.id; });
  }));
  return out;
}

Result<std::vector<std::uint32_t>> subagging_rows(std::uint64_t seed, std::uint32_t b, std::size_t n_rows,
                                                  std::size_t m) {
  if (n_rows > kMaxU32) return fail(CoreError::invalid_input("subagging supports at most u32::MAX rows"));
  // Each draw takes its remainder modulo the rows left: there must be one.
  if (n_rows == 0) return fail(CoreError::invalid_input("subagging needs at least one row to draw from, got 0"));
  // A bag cannot hold more rows than exist; m == 0 gives an empty bag.
  if (m > n_rows) return fail(CoreError::internal("subagging bag larger than its rows"));
  std::vector<std::uint32_t> index;
  try {
    index.resize(n_rows);
  } catch (...) {
    return fail(CoreError::internal("subagging index allocation failed"));
  }
  std::iota(index.begin(), index.end(), 0u);
  rng::Pcg64 gen(rng::mix(seed ^ (std::uint64_t{b} * rng::kGolden) ^ rng::kSaltRowSample));
  for (std::size_t j = 0; j < m; ++j) {
    // Partial Fisher–Yates: step j swaps in a pick from j..n_rows - 1 (the generator output modulo
    // the rows left), so after m steps index[0..m) holds m distinct rows.
    const std::size_t at = j + static_cast<std::size_t>(gen.next() % (n_rows - j));
    std::swap(index[j], index[at]);
  }
  index.resize(m);
  // Sorted so the bag is an ascending id list like the other samples.
  std::sort(index.begin(), index.end());
  return index;
}

Result<std::vector<std::uint32_t>> bootstrap_rows(std::uint64_t seed, std::uint32_t b, std::size_t n_rows) {
  // Draws are taken modulo n_rows, so the largest id is n_rows - 1; n_rows up to 2^32 keeps it
  // within uint32.
  if (n_rows > kMaxU32 + 1) return fail(CoreError::invalid_input("bootstrap supports at most u32::MAX sampled rows"));
  std::vector<std::uint32_t> rows;
  try {
    rows.resize(n_rows);
  } catch (...) {
    return fail(CoreError::internal("bootstrap row allocation failed"));
  }
  const std::uint64_t s = seed ^ (std::uint64_t{b} * rng::kGolden) ^ rng::kSaltRowSample;
  for (std::size_t j = 0; j < n_rows; ++j) {
    // Each draw position j is hashed on its own, so rows can repeat and the list stays in draw
    // order. With n_rows == 0 the loop never runs, so the modulo is never reached.
    const std::uint64_t row = rng::mix(s ^ (static_cast<std::uint64_t>(j) * rng::kStride)) % n_rows;
    if (row > kMaxU32) return fail(CoreError::internal("bootstrap row exceeded u32"));
    rows[j] = static_cast<std::uint32_t>(row);
  }
  return rows;
}

}  // namespace fq::engine
