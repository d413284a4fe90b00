#include "core/engine/model.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/format.h"

namespace fq::engine {
namespace {

// An axis kind as it appears in messages: Numeric, Missing, or
// CategoricalTS { encoding: TsEncodingId(2) }.
std::string kind_debug(const data::AxisKind& kind) {
  switch (kind.tag) {
    case data::AxisKind::Tag::Numeric:
      return "Numeric";
    case data::AxisKind::Tag::CategoricalTS:
      return fmt::cat("CategoricalTS { encoding: ", fmt::ts_encoding_id(kind.encoding), " }");
    case data::AxisKind::Tag::Missing:
      return "Missing";
  }
  return "Unknown";
}

Status validate_schema(const Model& m) {
  const std::size_t n = m.grids.size();
  if (m.provenance.size() != n) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("model grids len ", n, " != provenance len ", m.provenance.size())));
  }
  if (m.schema.feature_names.size() != n) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("schema feature_names len ", m.schema.feature_names.size(), " != grid count ", n)));
  }
  if (m.schema.feature_kinds.size() != n) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("schema feature_kinds len ", m.schema.feature_kinds.size(), " != grid count ", n)));
  }
  if (m.schema.objective.link != m.link) {
    return fail(CoreError::invalid_input("schema objective link does not match model link"));
  }
  // The binary form can carry any float32 here; JSON cannot write a
  // non-finite one back, so the two forms of one model would disagree.
  if (const std::optional<float>& rho = m.schema.objective.tweedie_rho;
      rho && !(std::isfinite(*rho) && *rho > 1.0f && *rho < 2.0f)) {
    return fail(CoreError::invalid_input(
        fmt::cat("schema objective tweedie_rho must be finite and in (1, 2), got ", *rho)));
  }
  // The same holds for the categorical encoders' numbers: their config as
  // a fit validates it, their statistics finite.
  for (std::size_t e = 0; e < m.schema.cat_encoders.encoders.size(); ++e) {
    const cat::CatEncoder& enc = m.schema.cat_encoders.encoders[e];
    if (Status config = enc.config.validate(); !config) {
      return fail(CoreError::invalid_input(fmt::cat("schema cat encoder ", e, " config: ", config.error().message())));
    }
    bool finite = std::isfinite(enc.base);
    for (const cat::CatLevel& level : enc.levels) finite = finite && std::isfinite(level.encoding) && std::isfinite(level.weight);
    if (!finite) {
      return fail(CoreError::invalid_input(fmt::cat("schema cat encoder ", e, " statistics must be finite")));
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    const data::AxisKind& schema_kind = m.schema.feature_kinds[j];
    const data::AxisProvenance& p = m.provenance[j];
    if (!(schema_kind == p.kind)) {
      return fail(CoreError::shape_mismatch(fmt::cat("schema feature_kinds[", j, "] ", kind_debug(schema_kind),
                                                     " != provenance kind ", kind_debug(p.kind))));
    }
    if (p.kind.tag == data::AxisKind::Tag::CategoricalTS &&
        m.schema.cat_encoders.find(p.raw, p.kind.encoding) == nullptr) {
      return fail(CoreError::invalid_input(fmt::cat("categorical axis ", j, " references missing encoder ",
                                                    fmt::feature_id(p.raw), "/",
                                                    fmt::ts_encoding_id(p.kind.encoding))));
    }
  }
  return {};
}

Status validate_grid(std::size_t j, const data::BorderGrid& g) {
  if (g.missing_bin != 0) {
    return fail(CoreError::invalid_input(fmt::cat("grid ", j, " missing_bin must be 0, got ", g.missing_bin)));
  }
  if (g.n_bins < 1 || g.n_bins > 255) {
    return fail(CoreError::invalid_input(fmt::cat("grid ", j, " n_bins must be in 1..=255, got ", g.n_bins)));
  }
  if (g.borders.size() > 65533) return fail(CoreError::invalid_input(fmt::cat("grid ", j, " has too many borders")));
  if (g.n_bins == g.borders.size() + 2) {
    for (std::size_t k = 0; k < g.borders.size(); ++k) {
      if (!std::isfinite(g.borders[k])) {
        return fail(CoreError::invalid_input(fmt::cat("grid ", j, " border ", k, " must be finite")));
      }
    }
  } else if (!(g.n_bins == 1 && g.borders.empty())) {
    return fail(CoreError::invalid_input(
        fmt::cat("grid ", j, " n_bins ", g.n_bins, " inconsistent with ", g.borders.size(), " borders")));
  }
  for (std::size_t k = 1; k < g.borders.size(); ++k) {
    if (!(g.borders[k - 1] < g.borders[k])) {
      return fail(CoreError::invalid_input(fmt::cat("grid ", j, " borders must be strictly ascending")));
    }
  }
  return {};
}

Status validate_tree(const Model& m, std::size_t t) {
  const ScaledTree& st = m.trees[t];
  const ObliviousTree& tree = st.tree;
  if (!std::isfinite(st.alpha)) {
    return fail(CoreError::invalid_input(fmt::cat("tree ", t, " alpha must be finite, got ", st.alpha)));
  }
  if (tree.depth < 1 || tree.depth > 3 || tree.depth != tree.splits.size()) {
    return fail(CoreError::invariant(Invariant::FeatureBudget));
  }
  for (const Split& s : tree.splits) {
    if (s.axis >= m.grids.size()) {
      return fail(CoreError::shape_mismatch(fmt::cat("tree ", t, " split axis ", s.axis, " absent from provenance")));
    }
    const std::uint16_t n_bins = m.grids[s.axis].n_bins;
    if (s.bin_le >= n_bins) {
      return fail(CoreError::invalid_input(fmt::cat("tree ", t, " split bin_le ", s.bin_le, " outside grid ", s.axis,
                                                    " n_bins ", n_bins)));
    }
  }
  // A split cuts its axis at border bin_le - 1. One that cuts at no border
  // (bin_le 0, or the last bin) scores, but no rating table can hold it.
  for (std::size_t k = 0; k < tree.splits.size(); ++k) {
    const Split& s = tree.splits[k];
    const std::size_t n_borders = m.grids[s.axis].borders.size();
    if (s.bin_le == 0 || s.bin_le > n_borders) {
      return fail(CoreError::invalid_input(fmt::cat("tree ", t, " split ", k, " bin_le ", s.bin_le,
                                                    " cuts no border of grid ", s.axis, " (", n_borders,
                                                    " borders)")));
    }
  }
  for (std::size_t a = 0; a < tree.splits.size(); ++a) {
    for (std::size_t b = a + 1; b < tree.splits.size(); ++b) {
      if (m.provenance[tree.splits[a].axis].raw == m.provenance[tree.splits[b].axis].raw) {
        return fail(CoreError::invariant(Invariant::FeatureBudget));
      }
    }
  }
  for (std::size_t k = 0; k < tree.leaves.size(); ++k) {
    if (!std::isfinite(tree.leaves[k])) {
      return fail(CoreError::invalid_input(fmt::cat("tree ", t, " leaf ", k, " must be finite, got ", tree.leaves[k])));
    }
  }
  return {};
}

// The merged-cell map of axis `axis`, whose raw feature no other axis
// carries: bin 0 is cell 0, and a bin b >= 1 is cell 1 + the number of
// borders below it that some tree cuts at (a split with bin_le k cuts at
// border k - 1). Nothing when other axes carry the raw feature too: such a
// model cannot be explained at all.
// The map's cells are the cuts + 2: a feature no tree cuts still has the
// missing cell and one for every other value, even on a grid of one bin.
struct MergedMap {
  std::vector<std::uint32_t> cell_of_bin;
  std::uint32_t cells = 2;
};

std::optional<MergedMap> merged_map(const Model& m, std::uint32_t axis) {
  const data::FeatureId raw = m.provenance[axis].raw;
  for (std::size_t j = 0; j < m.provenance.size(); ++j) {
    if (j != axis && m.provenance[j].raw == raw) return std::nullopt;
  }
  std::array<bool, 256> cut{};
  for (const ScaledTree& st : m.trees) {
    for (const Split& s : st.tree.splits) {
      if (s.axis == axis) cut[s.bin_le] = true;
    }
  }
  MergedMap out;
  out.cell_of_bin.assign(m.grids[axis].n_bins, 0);
  std::uint32_t cell = 1;
  for (std::size_t b = 1; b < out.cell_of_bin.size(); ++b) {
    out.cell_of_bin[b] = cell;
    if (cut[b]) ++cell;
  }
  for (const bool c : cut) out.cells += c ? 1 : 0;
  return out;
}

Status validate_correction(const Model& m, std::size_t i, const CorrectionTable& c) {
  const std::size_t order = c.axes.size();
  if (order < 1 || order > 3) {
    return fail(CoreError::invalid_input(fmt::cat("correction table ", i, " order ", order, " not in 1..=3")));
  }
  if (c.shape.size() != order || c.bin_to_cell.size() != order) {
    return fail(CoreError::shape_mismatch(fmt::cat("correction table ", i, ": axes ", order, ", shape ",
                                                   c.shape.size(), ", bin_to_cell ", c.bin_to_cell.size())));
  }
  for (std::size_t p = 0; p < order; ++p) {
    const std::uint32_t axis = c.axes[p];
    if (p > 0 && !(axis > c.axes[p - 1])) {
      return fail(CoreError::invalid_input(fmt::cat("correction table ", i, " axes not strictly ascending")));
    }
    if (axis >= m.grids.size()) {
      return fail(CoreError::shape_mismatch(fmt::cat("correction table ", i, " axis ", axis, " absent from grids")));
    }
    const std::vector<std::uint32_t>& map = c.bin_to_cell[p];
    const std::uint16_t n_bins = m.grids[axis].n_bins;
    if (map.size() != n_bins) {
      return fail(CoreError::shape_mismatch(fmt::cat("correction table ", i, " axis ", axis, " bin_to_cell len ",
                                                     map.size(), " != n_bins ", n_bins)));
    }
    for (const std::uint32_t cell : map) {
      if (cell >= c.shape[p]) {
        return fail(CoreError::invalid_input(
            fmt::cat("correction table ", i, " axis ", axis, " cell ", cell, " >= shape ", c.shape[p])));
      }
    }
  }
  std::uint64_t cells = 1;
  for (const std::uint32_t extent : c.shape) {
    if (extent != 0 && cells > std::numeric_limits<std::uint64_t>::max() / extent) {
      return fail(CoreError::internal(fmt::cat("correction table ", i, " shape product overflow")));
    }
    cells *= extent;
  }
  if (c.values.size() != cells) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("correction table ", i, " values len ", c.values.size(), " != cell count ", cells)));
  }
  // A table's cells are the merged cells of its features (the cells between
  // the borders some tree cuts at, and the missing cell), or the table could
  // not be folded into the rating tables.
  for (std::size_t p = 0; p < order; ++p) {
    const std::uint32_t axis = c.axes[p];
    const std::optional<MergedMap> merged = merged_map(m, axis);
    if (!merged) continue;
    const std::uint32_t cells = merged->cells;
    if (c.shape[p] != cells) {
      return fail(CoreError::shape_mismatch(fmt::cat("correction table ", i, " axis ", axis, " shape ", c.shape[p],
                                                     " != ", cells, " cells of the borders the trees cut at")));
    }
    for (std::size_t b = 0; b < merged->cell_of_bin.size(); ++b) {
      if (c.bin_to_cell[p][b] != merged->cell_of_bin[b]) {
        return fail(CoreError::invalid_input(fmt::cat("correction table ", i, " axis ", axis, " bin ", b,
                                                      " maps to cell ", c.bin_to_cell[p][b], ", not to its cell ",
                                                      merged->cell_of_bin[b], " of the borders the trees cut at")));
      }
    }
  }
  // Scoring adds each value as float32, so a finite double beyond the float32
  // range would turn into an infinite score.
  constexpr double kF32Max = std::numeric_limits<float>::max();
  for (std::size_t k = 0; k < c.values.size(); ++k) {
    const double v = c.values[k];
    if (!std::isfinite(v) || std::fabs(v) > kF32Max) {
      return fail(CoreError::invalid_input(fmt::cat("correction table ", i, " value ", k, " must be finite, got ", v)));
    }
  }
  return {};
}

}  // namespace

Status Model::validate() const {
  if (schema_version != kSchemaVersion) {
    return fail(CoreError::serialization(
        fmt::cat("model schema_version ", schema_version, " != build schema_version ", kSchemaVersion)));
  }
  if (!std::isfinite(f0)) return fail(CoreError::invalid_input(fmt::cat("model f0 must be finite, got ", f0)));
  FQ_TRY(validate_schema(*this));
  for (std::size_t j = 0; j < grids.size(); ++j) FQ_TRY(validate_grid(j, grids[j]));
  for (std::size_t t = 0; t < trees.size(); ++t) FQ_TRY(validate_tree(*this, t));
  if (correction) {
    for (std::size_t i = 0; i < correction->tables.size(); ++i) {
      FQ_TRY(validate_correction(*this, i, correction->tables[i]));
    }
  }
  return {};
}

}  // namespace fq::engine
