#include "core/engine/raw_update.h"

#include <array>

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
  const std::array<float, 8>& v = tree.leaves;
  if (map_covers_all_rows) {
    if (leaf_map.size() < raw.size()) return fail(CoreError::internal("update_raw precomputed membership row escaped"));
    return par::for_each_chunk<kRawUpdateChunk>(raw.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
      bool ok = true;
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint8_t leaf = leaf_map[i];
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
  if (offset && offset->size() < raw.size()) return fail(CoreError::internal("raw rebuild row escaped the offsets"));
  FQ_ASSIGN_OR_RETURN(const std::vector<BoundTree> bound, bind_trees(trees, matrix));
  return par::for_each_chunk<kRawUpdateChunk>(raw.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    for (std::size_t i = begin; i < end; ++i) {
      float s = f0;
      if (offset) s += (*offset)[i];
      raw[i] = s;
    }
    add_trees(bound, begin, raw.subspan(begin, end - begin));
    return {};
  });
}

}  // namespace fq::engine
