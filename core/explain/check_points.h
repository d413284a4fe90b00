// Check points and the evaluation of the model and of effect tables on them.
//
// A check point assigns a merged cell to each check feature; every other
// feature sits in cell 0. Up to 2^20 points every one is visited in odometer
// order; beyond that, 2^20 points are drawn by a fixed hash of the point and
// feature index, so a check is reproducible from run to run.
//
// Points are evaluated a block at a time, one column of cells per check
// feature, effect by effect: each tree (or table, or box) is read for every
// point of the block before the next one. Every point still sums its effects
// in their fixed order, so its value is bit for bit the one-point-at-a-time
// sum, but a table is walked while it sits in cache and the sums of
// different points do not wait on each other.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/cpu.h"
#include "core/engine/model.h"
#include "core/error.h"
#include "core/explain/bank.h"
#include "core/explain/factored.h"
#include "core/explain/merged.h"
#include "core/explain/tensor.h"
#include "core/parallel.h"

namespace fq::explain {

inline constexpr std::uint64_t kMaxCheckPoints = std::uint64_t{1} << 20;

// The 64-bit mix behind hashed points and sampled cells.
inline std::uint64_t point_hash(std::uint64_t j, std::uint64_t k) {
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t kMix = 0xBF58476D1CE4E5B9ull;
  const std::uint64_t z = j * kGolden + k * kMix;
  const std::uint64_t a = (z ^ (z >> 30)) * kMix;
  return a ^ (a >> 27);
}

// The hashed cell of check feature k at point j.
inline std::uint32_t hashed_cell(std::uint64_t j, std::uint64_t k, std::uint32_t cells) {
  return static_cast<std::uint32_t>(point_hash(j, k) % cells);
}

// Sampling the reference measure: the running sums of max(w, 0) in cell
// order, and the cell a hash draws from them: the first whose cumulative
// weight exceeds u = (hash >> 11) x 2^-53 x (the last sum), clamped to the
// last cell. A cell of zero weight is never drawn.
std::vector<double> cumulative_weights(std::span<const double> w);
std::uint32_t sampled_cell(std::uint64_t hash, std::span<const double> cumulative);

// `sampled_cell` of one feature through a table. u only grows with the
// hash, so for the hashes that share their top ten used bits the cell lies
// between the cells drawn at the two ends of their range; most ranges hold
// one cell, and the others are searched only between those two.
class CellSampler {
 public:
  explicit CellSampler(std::vector<double> cumulative);
  std::uint32_t cell(std::uint64_t hash) const;

 private:
  static constexpr int kBucketBits = 10;
  std::vector<double> cum_;
  std::vector<std::uint32_t> first_;  // per range: sums at or below its lowest u
  std::vector<std::uint32_t> last_;   // per range: sums at or below its highest u
};

struct CheckPoints {
  std::vector<std::uint32_t> features;  // ascending raw ids
  std::vector<std::uint32_t> cells;     // cell count per feature
  bool exhaustive = true;
  std::uint64_t count = 1;

  static Result<CheckPoints> over(std::vector<std::uint32_t> features, const MergedGrids& grids);
  // Writes point j's cell of every check feature into x_cells (one entry per
  // raw feature; entries of other features are left as they are).
  void fill(std::uint64_t j, std::span<std::uint32_t> x_cells) const;
};

// A block of points: col[raw][i] is point i's cell of feature raw, with one
// more entry after the last raw feature that pads effects of fewer than
// three features. Only the check features own a column; every other entry
// reads one shared column of zeros, so a block costs memory per check
// feature, not per raw feature of the model.
class CellColumns {
 public:
  CellColumns() = default;
  CellColumns(const CellColumns&) = delete;
  CellColumns& operator=(const CellColumns&) = delete;

  // Columns of `capacity` points for `features` among `n_raw` raw features;
  // a feature id past the raw features is a defect of the caller.
  Status reset(std::size_t n_raw, std::span<const std::uint32_t> features, std::size_t capacity);

  std::size_t n = 0;
  std::vector<const std::uint16_t*> col;

  std::size_t n_raw() const { return col.empty() ? 0 : col.size() - 1; }
  std::span<const std::uint32_t> features() const { return features_; }
  // The column of the k-th feature, to be written.
  std::uint16_t* own(std::size_t k) { return own_[k].data(); }
  // Point i as an x_cells list.
  void point(std::size_t i, std::vector<std::uint32_t>& x) const;

 private:
  std::vector<std::uint32_t> features_;
  std::vector<std::vector<std::uint16_t>> own_;
  std::vector<std::uint16_t> zeros_;
};

inline constexpr std::size_t kColumnBlock = std::size_t{1} << 16;

// visit(j0, columns) over consecutive blocks of `count` points; fill(j, x)
// writes point j's cells of `features` into x (one entry per raw feature).
// Blocks run in parallel, each on columns of its own, so visit may only
// write what belongs to its block's points; sums over points are left to
// the caller, to be taken in point order. When blocks fail, the error of
// the first failing block is returned.
template <class Fill, class Visit>
Status for_each_column_block(std::uint64_t count, std::size_t n_raw, std::span<const std::uint32_t> features,
                             Fill&& fill, Visit&& visit) {
  const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(kColumnBlock, count));
  if (capacity == 0) return {};
  const std::uint64_t n_blocks = (count + capacity - 1) / capacity;
  return par::for_each(static_cast<std::size_t>(n_blocks), [&](std::size_t b) -> Status {
    CellColumns block;
    FQ_TRY(block.reset(n_raw, features, capacity));
    std::vector<std::uint32_t> x(n_raw, 0);
    const std::uint64_t j0 = static_cast<std::uint64_t>(b) * capacity;
    block.n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, count - j0));
    for (std::size_t i = 0; i < block.n; ++i) {
      fill(j0 + i, std::span<std::uint32_t>(x));
      for (std::size_t k = 0; k < features.size(); ++k)
        block.own(k)[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(x[features[k]], 0xFFFF));
    }
    return visit(j0, static_cast<const CellColumns&>(block));
  });
}

// The model on merged cells: f0, alpha x leaf per tree in model order, then
// the correction delta of the model-bin row that gives each feature its
// cell's representative bin, in float64: bit for bit `Model::ensemble_f64`
// of that row.
//
// The plain path (`Isa::Scalar`) reads each tree's leaf bits from per-cell
// tables. The others turn a chunk of points into the model-bin rows
// themselves, one byte column per model axis, and run the batch tree scorer
// of engine/score.h on them in float64: the split's own compare on the
// representative bin is the bit the tables hold, and the sums are the same
// additions in the same order.
class ModelOnCells {
 public:
  static Result<ModelOnCells> build(const engine::Model& model, const MergedGrids& grids);
  // out[i] for every point of the block; refuses cells outside the grids.
  Status values(const CellColumns& block, std::span<double> out, Isa isa = detected_isa()) const;

 private:
  Status tree_sums_plain(const CellColumns& block, std::span<double> out) const;
  Status tree_sums_on_bins(const CellColumns& block, std::span<double> out, Isa isa) const;

  struct TreeOnCells {
    std::array<std::uint32_t, 3> raw{};     // the padding column for missing levels
    std::array<std::uint32_t, 3> offset{};  // into bits_
    std::array<double, 8> scaled{};
  };
  const engine::Model* model_ = nullptr;
  const MergedGrids* grids_ = nullptr;
  std::vector<TreeOnCells> trees_;
  std::vector<std::uint8_t> bits_;  // every tree's per-cell leaf bits, back to back
  std::vector<std::uint32_t> n_cells_;  // per raw feature
  std::vector<std::vector<std::uint8_t>> rep_bins_;  // [raw][cell]
  std::vector<std::array<double, 8>> scaled_;  // per tree: double(alpha) x double(leaf)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> split_axes_;  // (model axis, raw) of every split axis
};

// A list of tables followed by a list of factored triples, read on a block
// of points whose cells lie inside the merged grids. `fast()` is false when
// some table's shape or some box's masks do not match the grids; callers
// then ask the tables' own lookups, which report the fault.
class EffectsOnCells {
 public:
  // `raws[t]` are table t's raw features, in axis order.
  static EffectsOnCells of(std::span<const std::vector<std::uint32_t>> raws, std::span<const Tensor* const> tables,
                           std::span<const FactoredTriple> triples, const MergedGrids& grids);
  bool fast() const { return fast_; }
  // acc[i] += every effect at point i, in list order (unless acc is
  // empty). With `shares`, each effect's equal shares among its k features
  // (v / k, k times) are added to shares[i] too: the same terms the Shapley
  // values of the point sum, taken effect by effect.
  // Every path (`isa`) adds the same terms in the same order; the vector
  // ones gather dense tables' values several points at a time.
  void accumulate(const CellColumns& block, std::span<double> acc, std::span<double> shares,
                  Isa isa = detected_isa()) const;

 private:
  struct Table {
    std::array<std::uint32_t, 3> raw{};
    std::array<std::uint64_t, 3> stride{};
    std::uint32_t n = 0;
    const Tensor* tensor = nullptr;
  };
  struct Box {
    std::array<std::uint32_t, 3> offset{};  // into masks_
    std::array<double, 8> octants{};
  };
  struct Triple {
    std::array<std::uint32_t, 3> raw{};
    std::vector<Box> boxes;
  };
  std::vector<Table> tables_;
  std::vector<Triple> triples_;
  std::vector<std::uint8_t> masks_;  // mask byte of feature k already shifted to octant bit k
  bool fast_ = true;
};

}  // namespace fq::explain
