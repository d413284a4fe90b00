/*
 * Builds, from a trained model, the list of border indices that any tree splits at for each raw
 * feature, and maps between model bins and the merged cells those cuts define. from_model gathers,
 * sorts and deduplicates the cuts. rep_model_bin, model_bin_to_cell and bin_to_cell_table then
 * convert between the two numberings, and all three depend on cut_indices being strictly
 * ascending. tree_cell_bits evaluates each split of one tree on a single representative bin per
 * cell. The result is one leaf-bit vector per feature, which table code ORs together.
 */
#include "core/explain/merged.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/format.h"

namespace fq::explain {

std::string bracketed(std::span<const std::uint32_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::append_unsigned(out, ids[i]);
  }
  out += "]";
  return out;
}

std::string debug_form(const FeatureSet& fs) { return fmt::cat("FeatureSet(", bracketed(fs.ids), ")"); }

CoreError cell_outside_axis(std::uint32_t cell, std::uint32_t raw, std::uint64_t cells) {
  return CoreError::invalid_input(
      fmt::cat("x_cells cell ", cell, " of raw feature ", raw, " is outside its ", cells, " cells"));
}

Result<std::uint8_t> MergedAxis::rep_model_bin(std::uint32_t cell) const {
  // Cells 0 and 1 carry the same number as their first model bin. A later cell j starts at bin
  // cut_indices[j-2] + 2, so with cuts {2, 6} cell 2 gives bin 4 and cell 3 gives bin 8.
  if (cell <= 1) return static_cast<std::uint8_t>(cell);
  if (cell - 2 >= cut_indices.size()) return fail(CoreError::internal("merged cell escaped border index"));
  const std::uint64_t bin = cut_indices[cell - 2] + 2;
  // Model bins are u8, so a cut index above 253 has no representative bin.
  if (bin > 255) return fail(CoreError::internal("representative model bin exceeded u8"));
  return static_cast<std::uint8_t>(bin);
}

Result<std::uint32_t> MergedAxis::model_bin_to_cell(std::uint8_t bin) const {
  // Bins at or past the grid's count cannot come from that grid. fill_support depends on this
  // refusal for bins that fall outside its lookup table.
  if (bin >= model_n_bins)
    return fail(CoreError::invalid_input(
        fmt::cat("model bin ", bin, " outside grid n_bins ", model_n_bins, " for axis ", model_axis)));
  if (bin == 0) return 0u;
  // Cuts c <= bin - 2 lie below the bin; compared signed so bin 1 (limit -1)
  // counts none.
  const std::int64_t limit = static_cast<std::int64_t>(bin) - 2;
  // upper_bound counts the sorted cuts at or below limit. With cuts {2, 6}, bin 4 gives limit 2
  // and one cut, so cell 2. Bin 8 gives limit 6 and two cuts, so cell 3.
  const auto below = std::upper_bound(cut_indices.begin(), cut_indices.end(), limit,
                                      [](std::int64_t l, std::uint64_t c) { return l < static_cast<std::int64_t>(c); }) -
                     cut_indices.begin();
  const std::uint64_t cell = 1 + static_cast<std::uint64_t>(below);
  if (cell > std::numeric_limits<std::uint32_t>::max()) return fail(CoreError::internal("merged cell id exceeded u32"));
  return static_cast<std::uint32_t>(cell);
}

std::vector<std::uint32_t> MergedAxis::bin_to_cell_table() const {
  std::vector<std::uint32_t> table(model_n_bins, 0);
  std::size_t next_cut = 0;
  std::uint32_t cell = 1;
  // One ascending sweep gives the same cell for each bin as model_bin_to_cell, because b and the
  // cuts both rise and each cut is passed once. With cuts {2, 6}, bin 4 steps past cut 2 into cell
  // 2, and bin 8 steps past cut 6 into cell 3.
  for (std::size_t b = 1; b < table.size(); ++b) {
    while (next_cut < cut_indices.size() && cut_indices[next_cut] + 2 <= b) {
      ++next_cut;
      ++cell;
    }
    table[b] = cell;
  }
  return table;
}

Result<std::uint32_t> raw_of_axis(const engine::Model& model, std::uint32_t axis) {
  if (axis >= model.provenance.size())
    return fail(CoreError::internal(fmt::cat("split axis ", axis, " absent from provenance")));
  return model.provenance[axis].raw;
}

Result<FeatureSet> tree_features(const engine::Model& model, const engine::ObliviousTree& tree) {
  FeatureSet fs;
  for (const engine::Split& s : tree.splits) {
    FQ_ASSIGN_OR_RETURN(const std::uint32_t raw, raw_of_axis(model, s.axis));
    fs.ids.push_back(raw);
  }
  // A tree that splits twice on one raw feature yields fewer ids than splits, and tree_cell_bits
  // refuses such a tree.
  std::sort(fs.ids.begin(), fs.ids.end());
  fs.ids.erase(std::unique(fs.ids.begin(), fs.ids.end()), fs.ids.end());
  return fs;
}

Result<MergedGrids> MergedGrids::from_model(const engine::Model& model) {
  const std::size_t n_axes = model.provenance.size();
  // This is indexed by raw id. The checks below allow one axis per raw id and only ids below the
  // axis count, and the later pass requires every id to have an axis, so axes and raw ids 0 ..
  // n_axes - 1 pair one to one.
  std::vector<std::optional<std::uint64_t>> axis_of_raw(n_axes);
  for (std::size_t i = 0; i < n_axes; ++i) {
    const data::AxisProvenance& p = model.provenance[i];
    if (p.kind.tag == data::AxisKind::Tag::Missing)
      return fail(CoreError::invalid_config("explain does not support a standalone Missing axis kind"));
    if (p.raw >= n_axes)
      return fail(CoreError::invalid_config(
          fmt::cat("raw feature id ", p.raw, " out of range 0..", n_axes, " (v1 explain)")));
    if (axis_of_raw[p.raw])
      return fail(CoreError::invalid_config(
          fmt::cat("raw feature ", p.raw, " maps to >1 axis (unsupported in v1 explain)")));
    axis_of_raw[p.raw] = i;
  }

  std::vector<std::vector<std::uint64_t>> cuts(n_axes);
  for (const engine::ScaledTree& st : model.trees) {
    for (const engine::Split& s : st.tree.splits) {
      if (s.axis >= n_axes) return fail(CoreError::internal(fmt::cat("split axis ", s.axis, " absent from provenance")));
      // A split on bin_le is stored as border index bin_le - 1. By the cell layout, that cut
      // separates bins 1 .. bin_le from bin_le + 1 and above. A bin_le of 0 has no such index.
      if (s.bin_le == 0) return fail(CoreError::internal("split bin_le 0 has no interior border"));
      if (s.axis >= model.grids.size())
        return fail(CoreError::internal(fmt::cat("split axis ", s.axis, " absent from grids")));
      if (static_cast<std::size_t>(s.bin_le) - 1 >= model.grids[s.axis].borders.size())
        return fail(CoreError::internal(fmt::cat("split bin_le ", s.bin_le, " escapes grid borders")));
      cuts[model.provenance[s.axis].raw].push_back(static_cast<std::uint64_t>(s.bin_le) - 1);
    }
  }

  MergedGrids out;
  out.axes.reserve(n_axes);
  for (std::size_t raw = 0; raw < n_axes; ++raw) {
    if (!axis_of_raw[raw]) return fail(CoreError::internal(fmt::cat("raw feature ", raw, " has no axis")));
    const std::uint64_t axis = *axis_of_raw[raw];
    if (axis >= model.grids.size())
      return fail(CoreError::internal(fmt::cat("carrier axis ", axis, " absent from grids")));
    const data::BorderGrid& grid = model.grids[axis];
    if (grid.n_bins == 0) return fail(CoreError::invalid_input(fmt::cat("model grid ", axis, " has n_bins=0")));
    std::vector<std::uint64_t>& c = cuts[raw];
    // Many trees can cut at the same border. Removing the repeats keeps cut_indices strictly
    // ascending, which the binary search and the sweep above both need.
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    MergedAxis m;
    for (std::uint64_t idx : c) {
      if (idx >= grid.borders.size()) return fail(CoreError::internal("merged border index escaped grid borders"));
      m.cut_borders.push_back(grid.borders[idx]);
    }
    m.cut_indices = std::move(c);
    m.model_axis = axis;
    m.model_n_bins = grid.n_bins;
    out.axes.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<data::BorderGrid>> MergedGrids::border_grids() const {
  std::vector<data::BorderGrid> out;
  out.reserve(axes.size());
  for (const MergedAxis& a : axes) {
    if (a.cut_borders.size() > 65533) return fail(CoreError::internal("merged grid n_bins exceeded u16"));
    data::BorderGrid g;
    g.borders = a.cut_borders;
    // The grid has one missing bin plus one more value bin than there are cuts, so at most 65533
    // cuts fit the u16 count. Missing is bin 0, matching cell 0.
    g.n_bins = static_cast<std::uint16_t>(a.cut_borders.size() + 2);
    g.missing_bin = 0;
    out.push_back(std::move(g));
  }
  return out;
}

Result<const MergedAxis*> MergedGrids::axis(std::uint32_t raw) const {
  if (raw >= axes.size()) return fail(CoreError::internal(fmt::cat("merged grid missing raw feature ", raw)));
  return &axes[raw];
}

Result<AxisId> MergedGrids::axis_id(std::uint32_t raw) const {
  FQ_ASSIGN_OR_RETURN(const MergedAxis* a, axis(raw));
  if (a->n_cells() > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::internal("merged cell count exceeded u32"));
  return AxisId{a->cut_borders, raw, static_cast<std::uint32_t>(a->n_cells())};
}

Result<CellBits> tree_cell_bits(const engine::Model& model, const engine::ObliviousTree& tree, const FeatureSet& fs,
                                const MergedGrids& grids) {
  // Validated models never hold such trees; an unvalidated one must not
  // index past the three levels a leaf address has.
  if (tree.splits.empty() || tree.splits.size() > 3 || fs.ids.size() != tree.splits.size())
    return fail(CoreError::internal("tree levels are not one to three distinct raw features"));
  CellBits out;
  for (std::size_t p = 0; p < fs.ids.size(); ++p) {
    FQ_ASSIGN_OR_RETURN(const MergedAxis* a, grids.axis(fs.ids[p]));
    out.bits[p].assign(a->n_cells(), 0);
  }
  for (std::size_t level = 0; level < tree.splits.size(); ++level) {
    const engine::Split& s = tree.splits[level];
    FQ_ASSIGN_OR_RETURN(const std::uint32_t raw, raw_of_axis(model, s.axis));
    // pos picks the vector sized for this feature's cells. The tree level, not pos, picks the bit,
    // so a leaf address keeps the tree's own level order.
    const auto pos = std::find(fs.ids.begin(), fs.ids.end(), raw) - fs.ids.begin();
    if (static_cast<std::size_t>(pos) == fs.ids.size())
      return fail(CoreError::internal("tree split reads a feature outside its table"));
    FQ_ASSIGN_OR_RETURN(const MergedAxis* a, grids.axis(raw));
    std::vector<std::uint8_t>& bits = out.bits[pos];
    for (std::uint32_t c = 0; c < bits.size(); ++c) {
      FQ_ASSIGN_OR_RETURN(const std::uint8_t bin, a->rep_model_bin(c));
      // For a tree of the model these grids were built from, no split falls inside a cell, so
      // testing one bin per cell decides the branch for the whole cell.
      if (s.goes_low(bin)) bits[c] = static_cast<std::uint8_t>(bits[c] | (1u << level));
    }
  }
  return out;
}

}  // namespace fq::explain
