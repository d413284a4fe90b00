/*
 * Builds, for each feature set the model's trees use, a table of the summed tree outputs over the
 * merged grid cells. accumulate first groups the trees by feature set and decides each set's
 * storage from the budget: dense, sparse, factored (no table), or an error. It then sums each
 * set's trees cell by cell through sum_trees_per_cell. fold_corrections adds the model's
 * correction tables into a RawMap, creating missing tables dense through ensure_dense_table.
 * merged_extents and axis_ids derive each set's shape and axis ids from the grids.
 */
#include "core/explain/accumulate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "core/format.h"

namespace fq::explain {

namespace {

// Six decimals, as the density message shows them.
std::string six_decimals(double v) { return fmt::fixed(v, 6); }

// One tree of a set, read on the set's merged cells.
struct CellTree {
  // Per axis and per merged cell, the leaf-index bits that axis contributes. ORing one entry from
  // each axis gives a leaf index 0..7.
  CellBits bits;
  // Indexed by that leaf index; the product is taken in float64 so the cell sums do not round
  // through float32.
  std::array<double, 8> scaled{};  // float64(leaf) x float64(alpha)
};

// Sums the set's trees cell by cell in odometer order and hands each cell's
// total to `emit(flat, value)`. Each total is ((0 + v_1) + v_2) + ... in
// model order, the same bits as adding the trees to the cell one at a time.
template <class Emit>
void sum_trees_per_cell(std::span<const CellTree> trees, std::span<const std::uint32_t> shape, Emit&& emit) {
  std::array<std::uint32_t, 3> ext{1, 1, 1};
  // Pad to three axes: a padded axis has one cell contributing no bits.
  const std::size_t pad = 3 - shape.size();
  for (std::size_t p = 0; p < shape.size(); ++p) ext[pad + p] = shape[p];
  // A padded axis has one cell whose only entry is 0, so it adds no bits to the leaf index.
  static const std::vector<std::uint8_t> kNoBits(1, 0);
  auto bits_of = [&](const CellTree& t, std::size_t axis3) -> const std::vector<std::uint8_t>& {
    return axis3 < pad ? kNoBits : t.bits.bits[axis3 - pad];
  };
  // Caches each tree's OR of the first two axes' bits, so the innermost loop only ORs in the
  // third.
  std::vector<std::uint8_t> partial(trees.size());
  // flat counts cells with the last axis fastest, in the same order the loops visit them.
  std::uint64_t flat = 0;
  for (std::uint32_t a = 0; a < ext[0]; ++a) {
    for (std::uint32_t b = 0; b < ext[1]; ++b) {
      for (std::size_t t = 0; t < trees.size(); ++t)
        partial[t] = static_cast<std::uint8_t>(bits_of(trees[t], 0)[a] | bits_of(trees[t], 1)[b]);
      for (std::uint32_t c = 0; c < ext[2]; ++c) {
        double acc = 0.0;
        // Cell (a, b, c) reads leaf bits_a | bits_b | bits_c of each tree and adds the values in
        // model order.
        for (std::size_t t = 0; t < trees.size(); ++t) acc = acc + trees[t].scaled[partial[t] | bits_of(trees[t], 2)[c]];
        emit(flat++, acc);
      }
    }
  }
}

}  // namespace

Result<std::vector<std::uint64_t>> merged_extents(const MergedGrids& grids, const FeatureSet& fs) {
  std::vector<std::uint64_t> extents;
  extents.reserve(fs.ids.size());
  // One extent per id, in fs.ids order; the first id the grids do not know returns its error.
  for (std::uint32_t raw : fs.ids) {
    FQ_ASSIGN_OR_RETURN(const MergedAxis* a, grids.axis(raw));
    extents.push_back(a->n_cells());
  }
  return extents;
}

Result<std::vector<AxisId>> axis_ids(const MergedGrids& grids, const FeatureSet& fs) {
  std::vector<AxisId> axes;
  for (std::uint32_t raw : fs.ids) {
    FQ_ASSIGN_OR_RETURN(AxisId id, grids.axis_id(raw));
    axes.push_back(std::move(id));
  }
  return axes;
}

Result<RawTable*> ensure_dense_table(RawMap& raw, const FeatureSet& fs, const MergedGrids& grids) {
  auto it = raw.find(fs);
  // An existing table is returned as it is, whatever its storage; only a missing one is created as
  // dense zeros.
  if (it != raw.end()) return &it->second;
  FQ_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> extents, merged_extents(grids, fs));
  FQ_ASSIGN_OR_RETURN(Tensor tensor, Tensor::try_zeros(std::span<const std::uint64_t>(extents)));
  FQ_ASSIGN_OR_RETURN(std::vector<AxisId> axes, axis_ids(grids, fs));
  return &raw.emplace(fs, RawTable{std::move(tensor), std::move(axes)}).first->second;
}

Result<Accumulated> accumulate(const engine::Model& model, const MergedGrids& grids, const ExplainBudget& budget) {
  // The threshold is only checked, and only used, under SparseFallback.
  if (budget.overflow == OverflowPolicy::SparseFallback &&
      !(std::isfinite(budget.density_threshold) && budget.density_threshold >= 0.0 && budget.density_threshold <= 1.0))
    return fail(CoreError::invalid_config("SparseFallback density_threshold must be finite and in [0, 1]"));

  Accumulated out;
  // Running cell count of the dense tables only; sparse tables are never added to it.
  std::uint64_t total = 0;
  // Tables are created in the order their first tree appears, which fixes
  // which budget failure is reported; the trees are summed per set below.
  std::map<FeatureSet, std::vector<std::size_t>> trees_of;
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    FQ_ASSIGN_OR_RETURN(FeatureSet fs, tree_features(model, model.trees[i].tree));
    // Trees of a factored set are skipped entirely and contribute to no table.
    if (out.factored.contains(fs)) continue;
    // The first tree of a set decides its storage; later trees of the same set only add their
    // indices.
    if (!out.raw.contains(fs)) {
      FQ_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> extents, merged_extents(grids, fs));
      FQ_ASSIGN_OR_RETURN(const std::uint64_t cells, product_u64(extents));
      std::optional<Tensor> tensor;
      if (cells <= budget.max_table_cells) {
        std::uint64_t next = 0;
        if (__builtin_add_overflow(cells, total, &next))
          return fail(CoreError::internal("bank cell count overflowed u64"));
        // Example: bank budget 100, 80 cells already taken and a 30-cell table give 110, so this
        // table fails.
        if (next > budget.max_bank_cells) return fail(CoreError::table_budget("bank", next, budget.max_bank_cells));
        FQ_ASSIGN_OR_RETURN(tensor, Tensor::try_zeros(std::span<const std::uint64_t>(extents)));
        total = next;
      } else if (budget.overflow == OverflowPolicy::Factored) {
        // Only an order-3 set may go factored; any other order over the table budget is an error.
        if (fs.order() != 3)
          return fail(CoreError::table_budget(fmt::cat("only order-3 effects can be factored; ", debug_form(fs)), cells,
                                              budget.max_table_cells));
        out.factored.insert(fs);
        continue;
      } else if (budget.overflow == OverflowPolicy::Error) {
        return fail(CoreError::table_budget(fmt::cat("table ", debug_form(fs)), cells, budget.max_table_cells));
      } else {
        // SparseFallback: the oversize table is stored sparse and is not counted against the bank
        // budget.
        FQ_ASSIGN_OR_RETURN(tensor, Tensor::try_sparse_zeros(std::span<const std::uint64_t>(extents)));
      }
      FQ_ASSIGN_OR_RETURN(std::vector<AxisId> axes, axis_ids(grids, fs));
      out.raw.emplace(fs, RawTable{std::move(*tensor), std::move(axes)});
    }
    // Indices are appended in ascending model order, which sum_trees_per_cell relies on for its
    // summation order.
    trees_of[fs].push_back(i);
  }

  for (auto& [fs, table] : out.raw) {
    std::vector<CellTree> trees;
    for (std::size_t i : trees_of[fs]) {
      const engine::ScaledTree& st = model.trees[i];
      CellTree ct;
      FQ_ASSIGN_OR_RETURN(ct.bits, tree_cell_bits(model, st.tree, fs, grids));
      for (std::size_t leaf = 0; leaf < 8; ++leaf)
        ct.scaled[leaf] = static_cast<double>(st.tree.leaves[leaf]) * static_cast<double>(st.alpha);
      trees.push_back(std::move(ct));
    }
    // A dense table has every cell written, zeros included.
    if (std::vector<double>* dense = table.tensor.dense()) {
      sum_trees_per_cell(trees, table.tensor.shape(), [&](std::uint64_t flat, double v) { (*dense)[flat] = v; });
    } else {
      // A fresh sparse table keeps exactly the cells whose total is not 0.
      std::vector<std::pair<std::uint64_t, double>> pairs;
      sum_trees_per_cell(trees, table.tensor.shape(), [&](std::uint64_t flat, double v) {
        // A total of -0.0 compares equal to 0 and is not stored.
        if (v != 0.0 || std::isnan(v)) pairs.emplace_back(flat, v);
      });
      // Pairs are collected first and stored afterwards, so the lambda never touches the tensor.
      for (const auto& [flat, v] : pairs) FQ_TRY(table.tensor.set_flat(flat, v));
    }
  }

  if (budget.overflow == OverflowPolicy::SparseFallback) {
    for (const auto& [fs, table] : out.raw) {
      if (!table.tensor.is_sparse()) continue;
      std::uint64_t cells = 1;
      for (std::uint32_t e : table.tensor.shape()) cells *= e;
      // Density is stored cells over all cells: 6 of 8 cells gives 0.75, which fails a threshold
      // of 0.5.
      const double density = static_cast<double>(table.tensor.stored()) / static_cast<double>(cells);
      if (density > budget.density_threshold)
        return fail(CoreError::table_budget(fmt::cat("sparse table ", debug_form(fs), " density ", six_decimals(density),
                                                     " exceeds threshold ", six_decimals(budget.density_threshold)),
                                            cells, budget.max_table_cells));
    }
  }
  // The intercept is the model's f0 widened to double.
  out.intercept = static_cast<double>(model.f0);
  return out;
}

Status fold_corrections(const engine::Model& model, const MergedGrids& grids, RawMap& raw) {
  // A model without corrections leaves the map untouched.
  if (!model.correction) return {};
  for (const engine::CorrectionTable& ct : model.correction->tables) {
    FeatureSet fs;
    for (std::uint32_t axis : ct.axes) {
      if (axis >= model.provenance.size())
        return fail(CoreError::internal(fmt::cat("correction axis ", axis, " absent from provenance")));
      // Each correction axis maps to its raw feature id through the provenance.
      fs.ids.push_back(model.provenance[axis].raw);
    }
    // Sorted before the lookup, so the set is the same whatever order the correction lists its
    // axes in.
    std::sort(fs.ids.begin(), fs.ids.end());
    FQ_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> extents, merged_extents(grids, fs));
    bool same = extents.size() == ct.shape.size();
    // ct.shape is compared position by position with the extents in sorted-id order.
    for (std::size_t p = 0; same && p < extents.size(); ++p) same = extents[p] == ct.shape[p];
    if (!same) {
      std::vector<std::uint32_t> ext32(extents.begin(), extents.end());
      return fail(CoreError::internal(fmt::cat("correction shape ", bracketed(ct.shape), " != merged extents ",
                                               bracketed(ext32), " for ", debug_form(fs))));
    }
    // If the set already has a table, the correction is added onto its values; otherwise it is
    // added onto zeros.
    FQ_ASSIGN_OR_RETURN(RawTable * table, ensure_dense_table(raw, fs, grids));
    std::size_t next = 0;
    // ct.values is read in the order for_each_cell visits cells, one value per cell, and next
    // advances once per cell.
    FQ_TRY(for_each_cell(table->tensor.shape(), [&](std::span<const std::uint32_t> coord, std::uint64_t) -> Status {
      if (next >= ct.values.size()) return fail(CoreError::internal("correction flat index escaped values during fold"));
      return table->tensor.add(coord, ct.values[next++]);
    }));
  }
  return {};
}

}  // namespace fq::explain
