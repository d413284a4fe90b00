/*
 * Adds a newly fitted oblivious tree's leaf values to per-row float32 raw scores, or rebuilds raw
 * scores from a list of trees. update_raw reads each row's leaf from a leaf map when the map
 * covers all rows; otherwise it walks the tree through the scorer's bind_trees and add_trees.
 * update_raw_split uses the map for training rows and the walk for validation rows.
 * raw_from_tree_alphas sums the base score, an optional offset and alpha-scaled leaves per row in
 * float64, then stores float32.
 */
#include "core/engine/raw_update.h"

#include <array>
#include <cmath>
#include <limits>

#include "core/engine/score.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

// Rows per task of the raw update: large enough that a task outweighs its
// scheduling, fixed so the split never depends on the thread count (the
// update is per row, so it could not change a bit anyway).
constexpr std::size_t kRawUpdateChunk = 65536;

}  // namespace

Status update_raw(const data::BinnedMatrix& matrix, const ObliviousTree& tree,
                  std::span<const std::uint8_t> leaf_map, bool map_covers_all_rows, std::span<float> raw) {
  // A tree has eight leaves, so a valid leaf id is 0 to 7.
  const std::array<float, 8>& v = tree.leaves;
  if (map_covers_all_rows) {
    if (leaf_map.size() < raw.size()) return fail(CoreError::internal("update_raw precomputed membership row escaped"));
    return par::for_each_chunk<kRawUpdateChunk>(raw.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
      bool ok = true;
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint8_t leaf = leaf_map[i];
        // A bad id is noted rather than returned at once, and masking with 7 keeps the read inside
        // v. The chunk fails after its loop, with its rows already updated.
        ok &= leaf < 8;
        raw[i] = v[leaf & 7u] + raw[i];
      }
      if (!ok) return fail(CoreError::internal("update_raw precomputed leaf escaped"));
      return {};
    });
  }
  // The scorer's walk: alpha 1 scales no leaf, and x + raw[i] and
  // raw[i] + x are the same float32 sum.
  if (raw.size() > matrix.n_rows) return fail(CoreError::internal("update_raw walk row escaped raw"));
  // An alpha of 1 makes the bound tree's leaves equal the tree's own values.
  const ScaledTree unscaled{1.0f, tree};
  FQ_ASSIGN_OR_RETURN(const std::vector<BoundTree> bound, bind_trees(std::span(&unscaled, 1), matrix));
  return par::for_each_chunk<kRawUpdateChunk>(raw.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    add_trees(bound, begin, raw.subspan(begin, end - begin));
    return {};
  });
}

Status update_raw_split(const data::BinnedMatrix& matrix, const ObliviousTree& tree,
                        std::span<const std::uint8_t> leaf_map, std::span<const std::uint32_t> train_rows,
                        std::span<const std::uint32_t> validation_rows, std::span<float> raw) {
  const std::array<float, 8>& v = tree.leaves;
  FQ_TRY(par::for_each_chunk<kRawUpdateChunk>(
      train_rows.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
        for (std::size_t k = begin; k < end; ++k) {
          const std::uint32_t i = train_rows[k];
          if (i >= leaf_map.size()) return fail(CoreError::internal("update_raw_split covered row escaped membership map"));
          if (i >= raw.size()) return fail(CoreError::internal("update_raw_split covered row escaped raw"));
          const std::uint8_t leaf = leaf_map[i];
          if (leaf >= 8) return fail(CoreError::internal("update_raw_split leaf escaped"));
          raw[i] = v[leaf] + raw[i];
        }
        return {};
      }));
  const ScaledTree unscaled{1.0f, tree};
  FQ_ASSIGN_OR_RETURN(const std::vector<BoundTree> bound, bind_trees(std::span(&unscaled, 1), matrix));
  // Only one tree was bound, so its walk is used directly for each validation row.
  const BoundTree& t = bound.front();
  return par::for_each_chunk<kRawUpdateChunk>(
      validation_rows.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
        for (std::size_t k = begin; k < end; ++k) {
          const std::uint32_t i = validation_rows[k];
          if (i >= raw.size() || i >= matrix.n_rows) return fail(CoreError::internal("update_raw_split walk row escaped raw"));
          raw[i] = t.scaled[t.leaf(i)] + raw[i];
        }
        return {};
      });
}

Status raw_from_tree_alphas(const data::BinnedMatrix& matrix, float f0, std::optional<std::span<const float>> offset,
                            std::span<const ScaledTree> trees, std::span<float> raw) {
  if (raw.size() > matrix.n_rows) return fail(CoreError::internal("raw rebuild row escaped the matrix"));
  if (offset && offset->size() < raw.size()) return fail(CoreError::internal("refit offset row escaped"));
  FQ_ASSIGN_OR_RETURN(const std::vector<BoundTree> bound, bind_trees(trees, matrix));
  constexpr double kF32Max = std::numeric_limits<float>::max();
  return par::for_each_chunk<kRawUpdateChunk>(raw.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    // Each chunk owns a float64 buffer, so each row is summed in double and rounded to float only
    // once.
    std::vector<double> acc;
    FQ_TRY(guard_alloc("AGBM raw", [&] { acc.assign(end - begin, static_cast<double>(f0)); }));
    if (offset) {
      for (std::size_t i = begin; i < end; ++i) acc[i - begin] += static_cast<double>((*offset)[i]);
    }
    // Tree by tree over the chunk: each row still sums its trees in order.
    for (std::size_t t = 0; t < bound.size(); ++t) {
      const BoundTree& b = bound[t];
      const double alpha = static_cast<double>(trees[t].alpha);
      const std::array<float, 8>& leaves = trees[t].tree.leaves;
      // Example: f0 = 0.5, offset 0.25 and two trees with alpha 0.1 and leaves 2 and -1 give 0.5 +
      // 0.25 + 0.2 - 0.1 = 0.85.
      for (std::size_t i = begin; i < end; ++i) acc[i - begin] += alpha * static_cast<double>(leaves[b.leaf(i)]);
    }
    for (std::size_t i = begin; i < end; ++i) {
      const double v = acc[i - begin];
      // A sum that is non-finite or beyond float max fails the whole call rather than being stored
      // as infinity.
      if (!std::isfinite(v) || std::fabs(v) > kF32Max) {
        return fail(CoreError::invalid_input("AGBM raw score is not finite/representable as f32"));
      }
      raw[i] = static_cast<float>(v);
    }
    return {};
  });
}

}  // namespace fq::engine
