/*
 * Builds and uses factored triples. For each tree on an oversized three-feature set,
 * `factored_shed_into_raw` turns the tree's splits into per-feature low masks over merged cells
 * and eight scaled octant values. It then centres those values with the reference weights, adds
 * the captured means to the pairwise raw tables, and finally erases the triple's own raw table.
 * `eval` sums one octant from each box at a point. `inner` gives the weighted product of two boxes
 * and is used to compute `variance`. `export_boxes` turns the masks back into thresholds.
 */
#include "core/explain/factored.h"

#include <algorithm>

#include "core/format.h"

namespace fq::explain {

namespace {

// The caller must supply at least three ids; the callers check the size first.
Result<std::array<const std::vector<double>*, 3>> weights_of(const WeightCache& weights, const FeatureSet& fs) {
  std::array<const std::vector<double>*, 3> w{};
  for (std::size_t k = 0; k < 3; ++k) {
    FQ_ASSIGN_OR_RETURN(w[k], weights.of(fs.ids[k]));
  }
  return w;
}

// The positions of the two features other than k, in feature-set order.
constexpr std::array<std::array<int, 2>, 3> kOthers{{{1, 2}, {0, 2}, {0, 1}}};

}  // namespace

Result<SideMasses> side_weights(const TripleBox& box, const std::array<const std::vector<double>*, 3>& w) {
  SideMasses out;
  for (std::size_t k = 0; k < 3; ++k) {
    // Cells beyond either the mask or the weight vector are skipped. Each remaining cell adds its
    // weight to exactly one side.
    const std::size_t n = std::min(box.low[k].size(), w[k]->size());
    for (std::size_t c = 0; c < n; ++c) {
      if (box.low[k][c]) {
        out[k].low += (*w[k])[c];
      } else {
        out[k].high += (*w[k])[c];
      }
    }
  }
  return out;
}

Captured center_box_capturing(std::array<double, 8>& octants, const SideMasses& sides) {
  Captured captured{};
  for (int k = 0; k < 3; ++k) {
    // Octant i has bit k clear, so it is feature k's high side; it is paired with i + step, the
    // low side. For example, with masses 0.25 and 0.75 and values low 8 and high 4, m = 0.25·8 +
    // 0.75·4 = 5. The pair becomes 3 and -1, whose weighted sum is 0.25·3 + 0.75·(-1) = 0. Later
    // features centre octants that have already been centred.
    const int step = 1 << k;
    for (int i = 0; i < 8; ++i) {
      if (i & step) continue;
      const double m = sides[k].low * octants[i + step] + sides[k].high * octants[i];
      octants[i] -= m;
      octants[i + step] -= m;
      // s takes the other two features' bits from i: bit 0 is the first, bit 1 the second. Each k
      // fills all four of its captured entries.
      const int s = ((i >> kOthers[k][0]) & 1) | (((i >> kOthers[k][1]) & 1) << 1);
      captured[k][s] = m;
    }
  }
  return captured;
}

Result<std::array<const std::vector<double>*, 3>> FactoredTriple::feature_weights(const WeightCache& weights) const {
  if (features.ids.size() != 3) return fail(CoreError::internal("factored_shed_into_raw requires an order-3 support"));
  return weights_of(weights, features);
}

Result<double> FactoredTriple::eval(std::span<const std::uint32_t> x_cells) const {
  std::array<std::uint32_t, 3> c{};
  for (std::size_t k = 0; k < 3 && k < features.ids.size(); ++k) {
    const std::uint32_t raw = features.ids[k];
    if (raw >= x_cells.size())
      return fail(CoreError::shape_mismatch(fmt::cat("x_cells missing raw ", raw, " for factored eval")));
    c[k] = x_cells[raw];
    // The cell is bounded by the first box's mask length, before any box is read.
    if (!boxes.empty() && c[k] >= boxes.front().low[k].size()) {
      return fail(cell_outside_axis(c[k], raw, boxes.front().low[k].size()));
    }
  }
  double acc = 0.0;
  for (const TripleBox& box : boxes) {
    std::size_t octant = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      if (c[k] >= box.low[k].size()) return fail(CoreError::internal("factored eval cell escaped low mask"));
      // Bit k of the octant is set when feature k's cell is on the low side, matching the layout
      // of `octants`.
      octant |= static_cast<std::size_t>(box.low[k][c[k]] != 0) << k;
    }
    acc = acc + box.octants[octant];
  }
  return acc;
}

Result<double> FactoredTriple::inner(const WeightCache& weights, const FeatureSet& features, const TripleBox& a,
                                     const TripleBox& b) {
  if (features.ids.size() != 3) return fail(CoreError::internal("factored_shed_into_raw requires an order-3 support"));
  FQ_ASSIGN_OR_RETURN(const auto w, weights_of(weights, features));
  // mass[k][x][y]: weight of feature k's cells where a's mask is x and b's y.
  std::array<std::array<std::array<double, 2>, 2>, 3> mass{};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t n = std::min({a.low[k].size(), b.low[k].size(), w[k]->size()});
    // Because a box is a product of per-feature indicators, their weighted inner product factors
    // into per-feature masses split by the two masks.
    for (std::size_t c = 0; c < n; ++c) mass[k][a.low[k][c] != 0][b.low[k][c] != 0] += (*w[k])[c];
  }
  double acc = 0.0;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      double m = a.octants[i] * b.octants[j];
      // The loops sum all 64 octant pairs; each pair contributes its octant product times one mass
      // per feature, chosen by the two octants' bits.
      for (int k = 0; k < 3; ++k) m = m * mass[k][(i >> k) & 1][(j >> k) & 1];
      acc += m;
    }
  }
  return acc;
}

Result<std::vector<FactoredBoxExport>> FactoredTriple::export_boxes() const {
  std::vector<FactoredBoxExport> out;
  out.reserve(boxes.size());
  for (const TripleBox& box : boxes) {
    FactoredBoxExport e;
    for (std::size_t k = 0; k < 3; ++k) {
      std::size_t low_finite = 0;
      // Cell 0 is skipped because it sets `missing_left` instead. The count of low finite cells
      // picks the border: for example, 3 low finite cells give borders[2].
      for (std::size_t c = 1; c < box.low[k].size(); ++c) low_finite += box.low[k][c];
      if (low_finite == 0) return fail(CoreError::internal("factored box has no low finite cell"));
      if (k >= axes.size() || low_finite - 1 >= axes[k].borders.size())
        return fail(CoreError::internal("factored box threshold escaped borders"));
      e.thresholds[k] = axes[k].borders[low_finite - 1];
      e.missing_left[k] = !box.low[k].empty() && box.low[k][0] != 0;
    }
    e.octants = box.octants;
    out.push_back(e);
  }
  return out;
}

Result<FactoredTriple> factored_shed_into_raw(const engine::Model& model, const FeatureSet& fs,
                                              const MergedGrids& grids, const WeightCache& weights, RawMap& raw) {
  if (fs.ids.size() != 3) return fail(CoreError::internal("factored_shed_into_raw requires an order-3 support"));
  FQ_ASSIGN_OR_RETURN(const auto w, weights_of(weights, fs));
  FactoredTriple triple;
  triple.features = fs;

  for (const engine::ScaledTree& st : model.trees) {
    FQ_ASSIGN_OR_RETURN(const FeatureSet tree_fs, tree_features(model, st.tree));
    if (tree_fs != fs) continue;
    TripleBox box;
    // `level_of[k]` records the split level on feature k, which the leaf index is built from.
    std::array<int, 3> level_of{-1, -1, -1};
    for (std::size_t level = 0; level < st.tree.splits.size(); ++level) {
      const engine::Split& s = st.tree.splits[level];
      if (s.axis >= model.provenance.size())
        return fail(CoreError::internal("factored split axis absent from provenance"));
      const std::uint32_t r = model.provenance[s.axis].raw;
      const auto k = std::find(fs.ids.begin(), fs.ids.end(), r) - fs.ids.begin();
      if (k == 3) return fail(CoreError::internal("factored split raw absent from support"));
      if (level > 2) return fail(CoreError::internal("factored leaf index escaped 0..8"));
      level_of[k] = static_cast<int>(level);
      FQ_ASSIGN_OR_RETURN(const MergedAxis* a, grids.axis(r));
      std::vector<std::uint8_t>& mask = box.low[k];
      mask.assign(a->n_cells(), 0);
      for (std::uint32_t c = 0; c < mask.size(); ++c) {
        FQ_ASSIGN_OR_RETURN(const std::uint8_t bin, a->rep_model_bin(c));
        mask[c] = s.goes_low(bin) ? 1 : 0;
      }
    }
    for (int i = 0; i < 8; ++i) {
      unsigned leaf = 0;
      // A feature on its low side sets its level's bit in the leaf index. For example, if feature
      // 0 splits at level 2 and the other two features are on their high side, octant 1 reads leaf
      // 4.
      for (int k = 0; k < 3; ++k)
        if ((i >> k) & 1) leaf |= 1u << level_of[k];
      // Each leaf value is scaled by the tree's alpha, in double precision.
      box.octants[i] = static_cast<double>(st.tree.leaves[leaf]) * static_cast<double>(st.alpha);
    }
    FQ_ASSIGN_OR_RETURN(const SideMasses sides, side_weights(box, w));
    const Captured captured = center_box_capturing(box.octants, sides);

    for (int k = 0; k < 3; ++k) {
      const int pa = kOthers[k][0];
      const int pb = kOthers[k][1];
      // The pair table of the two other features is created if it is absent, as a dense table.
      FQ_ASSIGN_OR_RETURN(RawTable * target,
                          ensure_dense_table(raw, FeatureSet{{fs.ids[pa], fs.ids[pb]}}, grids));
      const auto& mask_a = box.low[pa];
      const auto& mask_b = box.low[pb];
      FQ_TRY(for_each_cell(target->tensor.shape(), [&](std::span<const std::uint32_t> coord, std::uint64_t) -> Status {
        if (coord.size() < 1) return fail(CoreError::internal("shed coord axis 0 missing"));
        if (coord.size() < 2) return fail(CoreError::internal("shed coord axis 1 missing"));
        if (coord[0] >= mask_a.size()) return fail(CoreError::internal("shed cell a escaped low mask"));
        if (coord[1] >= mask_b.size()) return fail(CoreError::internal("shed cell b escaped low mask"));
        // s is built from the cell's two masks in the same bit layout as `captured`. Every cell of
        // the pair table therefore regains the mean that was removed for its sides.
        const int s = (mask_a[coord[0]] != 0 ? 1 : 0) | (mask_b[coord[1]] != 0 ? 2 : 0);
        return target->tensor.add(coord, captured[k][s]);
      }));
    }
    triple.boxes.push_back(std::move(box));
  }
  // The triple's own raw table is erased only after all its trees have been shed.
  raw.erase(fs);

  double self_sum = 0.0;
  double cross_sum = 0.0;
  for (std::size_t a = 0; a < triple.boxes.size(); ++a) {
    FQ_ASSIGN_OR_RETURN(const double self, FactoredTriple::inner(weights, fs, triple.boxes[a], triple.boxes[a]));
    self_sum += self;
    for (std::size_t b = a + 1; b < triple.boxes.size(); ++b) {
      FQ_ASSIGN_OR_RETURN(const double cross, FactoredTriple::inner(weights, fs, triple.boxes[a], triple.boxes[b]));
      cross_sum += cross;
    }
  }
  // The variance is the squared norm of the sum of all boxes: the self products plus twice each
  // cross product.
  triple.variance = self_sum + 2.0 * cross_sum;
  FQ_ASSIGN_OR_RETURN(triple.axes, axis_ids(grids, fs));
  return triple;
}

}  // namespace fq::explain
