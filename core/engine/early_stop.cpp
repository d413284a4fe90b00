/*
 * Holds back validation rows and measures deviance over a row subset for early stopping.
 * `carve_validation_rows` hashes each row index with the seed, selects the rows with the smallest
 * keys, and splits the indices into ascending train and validation lists. `deviance_for_rows`
 * gathers the y, raw score and weight of the listed rows into dense arrays and passes them to the
 * loss's `deviance`.
 */
#include "core/engine/early_stop.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.h"
#include "core/rng.h"

namespace fq::engine {

Result<RowSplit> carve_validation_rows(std::uint32_t n_rows, std::optional<float> fraction, std::uint64_t seed) {
  RowSplit split;
  if (!fraction) {
    FQ_TRY(guard_alloc("training rows", [&] {
      split.train.resize(n_rows);
      for (std::uint32_t i = 0; i < n_rows; ++i) split.train[i] = i;
    }));
    return split;
  }
  if (n_rows < 2) return fail(CoreError::invalid_config("validation_fraction requires at least two rows"));
  // Fraction 0.1 and 25 rows give ceil(2.5) = 3. A NaN product fails `c > 0` and gives 0; a
  // product at 2^64 or above saturates, so the cast never sees an out-of-range double.
  const double c = std::ceil(static_cast<double>(*fraction) * static_cast<double>(n_rows));
  std::uint64_t n_val = !(c > 0.0) ? 0 : (c >= 0x1p64 ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(c));
  // Clamped to [1, n_rows - 1] so both sides keep a row: fraction 0.99 and 2 rows give ceil(1.98)
  // = 2, clamped to 1.
  n_val = n_val == 0 ? 1 : std::min<std::uint64_t>(n_val, n_rows - 1);

  struct Keyed {
    std::uint64_t key;
    std::uint32_t row;
  };
  std::vector<std::uint8_t> held;
  FQ_TRY(guard_alloc("validation rows", [&] {
    std::vector<Keyed> keyed(n_rows);
    for (std::uint32_t j = 0; j < n_rows; ++j) {
      // The key depends only on the seed and the row index, never on the data.
      keyed[j] = Keyed{rng::mix(seed ^ rng::kSaltValidation ^ (std::uint64_t{j} * rng::kStride)), j};
    }
    // Ties on key fall back to row index, a strict total order, so the chosen set is fixed.
    const auto first = [](const Keyed& a, const Keyed& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; };
    // Puts the n_val smallest keys first, in no order; only membership is used.
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(n_val), keyed.end(), first);
    held.assign(n_rows, 0);
    for (std::size_t k = 0; k < n_val; ++k) held[keyed[k].row] = 1;
    split.validation.emplace();
    split.validation->reserve(n_val);
    split.train.reserve(n_rows - n_val);
    // Walking rows in index order keeps both lists ascending.
    for (std::uint32_t j = 0; j < n_rows; ++j) (held[j] ? *split.validation : split.train).push_back(j);
  }));
  return split;
}

Result<double> deviance_for_rows(const loss::Loss& loss, std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> weight, std::span<const std::uint32_t> rows) {
  std::vector<float> ys, raws, ws;
  FQ_TRY(guard_alloc("deviance rows", [&] {
    ys.resize(rows.size());
    raws.resize(rows.size());
    ws.resize(rows.size());
  }));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t r = rows[k];
    // Every listed row must lie within all three arrays.
    if (r >= y.size()) return fail(CoreError::internal("GreedySelect y eval row escaped"));
    if (r >= raw.size()) return fail(CoreError::internal("GreedySelect raw eval row escaped"));
    if (r >= weight.size()) return fail(CoreError::internal("GreedySelect weight eval row escaped"));
    ys[k] = y[r];
    raws[k] = raw[r];
    ws[k] = weight[r];
  }
  // The loss returns a float32 deviance, widened here to double.
  FQ_ASSIGN_OR_RETURN(const float d, loss.deviance(ys, raws, ws));
  return static_cast<double>(d);
}

}  // namespace fq::engine
