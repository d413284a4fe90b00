/*
 * Computes one training encoding per row from sums that leave the row's own target out, under one
 * of three schemes. Each public function checks its settings and that levels and pairs have equal
 * length, then runs its worker under guard_alloc so that an allocation failure comes back as a
 * Result. KFold gives each row a fold from a hash of the seed and the row index, and encodes it
 * from its level total minus its (fold, level) cell. Ordered averages, over n_perms hashed
 * permutations, the encoding from the sums of the level's earlier rows. LeaveOneOut subtracts the
 * row's own pair from its level total.
 */
#include "core/cat/leakage.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/cat/flat_index.h"
#include "core/cat/level_sums.h"
#include "core/format.h"
#include "core/rng.h"

namespace fq::cat {
namespace {

// Salt of the fold and permutation draws.
constexpr std::uint64_t kSalt = 0xBCB9652190787C9DULL;

// Row indices are stored as u32 in slots and permutation entries, so a longer column is rejected
// before anything is allocated.
Status check_row_count(std::size_t n_rows) {
  if (n_rows > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::invalid_input("categorical fit supports at most u32::MAX rows"));
  }
  return {};
}

// Slots for sums keyed by `keys` (each below `n_keys`), written to `slots`;
// returns the slot count. A key space no larger than the row count is used
// as it is; a larger one (k of 4294967295 folds, say) is numbered by first
// appearance, so that memory follows the rows. Sums add in row order in
// either layout, so both give the same bits. May throw std::bad_alloc.
std::size_t number_cells(std::span<const std::uint64_t> keys, std::uint64_t n_keys, std::span<std::uint32_t> slots) {
  // A small key space indexes sums directly: 3 levels over 10 rows gives 3 slots keyed by level
  // number. Slots that no row uses keep zero sums.
  if (n_keys <= keys.size()) {
    std::copy(keys.begin(), keys.end(), slots.begin());
    return static_cast<std::size_t>(n_keys);
  }
  detail::FlatIndex<std::uint64_t> index;
  // Only the first reservation is capped at 2^16; the index rehashes beyond it as new keys arrive.
  index.reserve(std::min<std::size_t>(keys.size(), 1u << 16));
  // With at most u32::MAX rows there are at most u32::MAX distinct keys, so intern never returns
  // npos here.
  for (std::size_t i = 0; i < keys.size(); ++i) slots[i] = index.intern(keys[i]);
  return index.size();
}

Result<std::vector<float>> kfold_unguarded(std::span<const std::uint32_t> levels, std::uint32_t n_levels,
                                           std::span<const RowPair> pairs, const Smooth& smooth, float base,
                                           std::uint64_t seed, std::uint32_t k) {
  const std::size_t n = levels.size();
  std::vector<std::uint64_t> keys(n);
  std::vector<std::uint32_t> level_slot(n);
  std::vector<std::uint32_t> cell_slot(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The fold-major key below is unique per (fold, level) only while every level is below
    // n_levels.
    if (levels[i] >= n_levels) return fail(CoreError::internal("kfold total level id escaped"));
    keys[i] = levels[i];
  }
  const std::size_t n_level_slots = number_cells(keys, n_levels, level_slot);
  const std::vector<RowPair> totals = detail::level_sums(level_slot, n_level_slots, pairs);

  // Cell (fold, level) sits at fold · n_levels + level, fold-major.
  const std::uint64_t fold_seed = seed ^ kSalt;
  for (std::size_t i = 0; i < n; ++i) {
    // The fold depends only on the seed and the row's position, never on its label or target.
    const std::uint64_t fold = rng::mix(fold_seed ^ (i * rng::kStride)) % k;
    // For example, with n_levels = 3 a row of level 1 in fold 2 gets key 2·3 + 1 = 7.
    keys[i] = fold * n_levels + levels[i];
  }
  // Both factors are u32, so the key-space size cannot overflow u64.
  const std::size_t n_cells = number_cells(keys, static_cast<std::uint64_t>(k) * n_levels, cell_slot);
  keys = {};
  const std::vector<RowPair> by_fold = detail::level_sums(cell_slot, n_cells, pairs);

  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const RowPair& total = totals[level_slot[i]];
    const RowPair& in_fold = by_fold[cell_slot[i]];
    // Total minus own cell leaves the level's rows in the other folds: a total of (6, 4) and a
    // cell of (2, 1) encode from (4, 3). A level seen in one fold only keeps no weight and gets
    // base.
    FQ_ASSIGN_OR_RETURN(out[i], encoding_or_base(smooth, total.a - in_fold.a, total.b - in_fold.b, base));
  }
  return out;
}

Result<std::vector<float>> ordered_unguarded(std::span<const std::string_view> levels,
                                             std::span<const RowPair> pairs, const Smooth& smooth, float base,
                                             std::uint64_t seed, std::uint32_t n_perms) {
  // prefix holds one running sum per distinct label, indexed by the label's first-appearance
  // number.
  FQ_ASSIGN_OR_RETURN(const detail::DenseIds ids, detail::number_labels(levels));
  const std::size_t n = levels.size();
  struct Keyed {
    std::uint64_t key;
    std::uint32_t row;
  };
  std::vector<Keyed> order(n);
  std::vector<RowPair> prefix(ids.labels.size());
  std::vector<double> acc(n, 0.0);
  for (std::uint32_t c = 0; c < n_perms; ++c) {
    // Each permutation gets its own seed; permutation 0 uses the salted seed alone.
    const std::uint64_t perm_seed = (c * rng::kGolden) ^ (seed ^ kSalt);
    for (std::size_t i = 0; i < n; ++i) {
      // Sorting by a hash of the row index yields a pseudorandom order that depends only on the
      // seed, c and n.
      order[i] = {rng::mix(perm_seed ^ (i * rng::kStride)), static_cast<std::uint32_t>(i)};
    }
    // (key, row) pairs are distinct, so an unstable sort fixes the order.
    std::sort(order.begin(), order.end(),
              [](const Keyed& x, const Keyed& y) { return x.key < y.key || (x.key == y.key && x.row < y.row); });
    // Each permutation starts with every level empty.
    std::fill(prefix.begin(), prefix.end(), RowPair{});
    for (const Keyed& o : order) {
      RowPair& seen = prefix[ids.of_row[o.row]];
      // The row is encoded before its own pair is added, so it sees only earlier rows of its
      // level. If rows r1 (2, 1) and r2 of one level come in that order, r1 gets base and r2 is
      // encoded from (2, 1).
      FQ_ASSIGN_OR_RETURN(const float value, encoding_or_base(smooth, seen.a, seen.b, base));
      acc[o.row] += value;
      seen.a += pairs[o.row].a;
      seen.b += pairs[o.row].b;
    }
  }
  // acc sums in double over permutations; the mean is rounded to float only once.
  const double scale = 1.0 / static_cast<double>(n_perms);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(acc[i] * scale);
  return out;
}

Result<std::vector<float>> loo_unguarded(std::span<const std::string_view> levels, std::span<const RowPair> pairs,
                                         const Smooth& smooth, float base) {
  FQ_ASSIGN_OR_RETURN(const detail::DenseIds ids, detail::number_labels(levels));
  const std::vector<RowPair> totals = detail::level_sums(ids.of_row, ids.labels.size(), pairs);
  std::vector<float> out(levels.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const RowPair& total = totals[ids.of_row[i]];
    // A level with a single row leaves (a − a, b − b) = (0, 0) and so gets base.
    FQ_ASSIGN_OR_RETURN(out[i], encoding_or_base(smooth, total.a - pairs[i].a, total.b - pairs[i].b, base));
  }
  return out;
}

}  // namespace

Result<std::vector<float>> kfold_training_encodings(std::span<const std::uint32_t> levels, std::uint32_t n_levels,
                                                    std::span<const RowPair> pairs, const Smooth& smooth, float base,
                                                    std::uint64_t seed, std::uint32_t k) {
  // With one fold a row's cell is its whole level total, and nothing would remain to encode from.
  if (k < 2) return fail(CoreError::invalid_config(fmt::cat("KFold target statistics require k >= 2, got ", k)));
  FQ_TRY(detail::check_rows(levels.size(), pairs.size()));
  FQ_TRY(check_row_count(levels.size()));
  return guard_alloc("kfold", [&] { return kfold_unguarded(levels, n_levels, pairs, smooth, base, seed, k); });
}

Result<std::vector<float>> ordered_training_encodings(std::span<const std::string_view> levels,
                                                      std::span<const RowPair> pairs, const Smooth& smooth,
                                                      float base, std::uint64_t seed, std::uint32_t n_perms) {
  // Zero permutations would leave nothing to average and a division by zero in the scale.
  if (n_perms == 0) return fail(CoreError::invalid_config("Ordered target statistics require n_perms > 0"));
  FQ_TRY(detail::check_rows(levels.size(), pairs.size()));
  FQ_TRY(check_row_count(levels.size()));
  return guard_alloc("ordered target statistics",
                     [&] { return ordered_unguarded(levels, pairs, smooth, base, seed, n_perms); });
}

Result<std::vector<float>> loo_training_encodings(std::span<const std::string_view> levels,
                                                  std::span<const RowPair> pairs, const Smooth& smooth, float base) {
  FQ_TRY(detail::check_rows(levels.size(), pairs.size()));
  return guard_alloc("leave-one-out target statistics", [&] { return loo_unguarded(levels, pairs, smooth, base); });
}

}  // namespace fq::cat
