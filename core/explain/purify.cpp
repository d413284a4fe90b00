/*
 * Carries out the centring cascade. Each raw table is centred along each of its axes, from order 3
 * down, and each removed weighted mean is added to the table of the remaining features, or to the
 * intercept for a main effect. Dense tables go through the outer/extent/inner layout of
 * slice_layout, and sparse tables through flat-index arithmetic; both forms sum the cells of each
 * mean in the same order. purify then packs each table with its axes and weighted variance into a
 * bank. fill_support is a separate, later step that counts rows per cell.
 */
#include "core/explain/purify.h"

#include <cmath>
#include <map>

#include "core/format.h"

namespace fq::explain {

namespace {

// Row-major strides of `shape` with axis p left out (0 for p itself).
std::array<std::uint64_t, 3> strides_without(std::span<const std::uint32_t> shape, std::size_t p) {
  // Example: shape [3, 4, 5] with p = 1 gives strides [5, 0, 1], so cell (a, b, c) lands at a * 5
  // + c in the mean over the other two axes.
  std::array<std::uint64_t, 3> stride{};
  std::uint64_t s = 1;
  for (std::size_t q = shape.size(); q-- > 0;) {
    if (q == p) continue;
    stride[q] = s;
    s *= shape[q];
  }
  return stride;
}

std::uint64_t reduced_index(std::span<const std::uint32_t> coord, const std::array<std::uint64_t, 3>& stride) {
  std::uint64_t i = 0;
  for (std::size_t q = 0; q < coord.size(); ++q) i += coord[q] * stride[q];
  return i;
}

// Centres `t` along position p under `w`; returns the removed mean, a dense
// tensor over the other axes.
Result<Tensor> centre_along(Tensor& t, std::size_t p, const std::vector<double>& w) {
  const std::vector<std::uint32_t> shape = t.shape();
  if (p >= shape.size()) return fail(CoreError::internal("purify axis position escaped support"));
  std::vector<std::uint32_t> other;
  for (std::size_t q = 0; q < shape.size(); ++q)
    if (q != p) other.push_back(shape[q]);
  FQ_ASSIGN_OR_RETURN(Tensor mean, Tensor::try_zeros(std::span<const std::uint32_t>(other)));
  std::vector<double>& m = *mean.dense();
  // The means replace the storage of mean directly, and their length outer * inner equals the
  // product of the other extents.
  FQ_ASSIGN_OR_RETURN(m, weighted_slice_means(t, p, w, kCentringTexts));
  if (std::vector<double>* d = t.dense()) {
    const SliceLayout at = slice_layout(shape, p);
    double* v = d->data();
    for (std::uint64_t o = 0; o < at.outer; ++o)
      for (std::uint64_t c = 0; c < at.extent; ++c) {
        // Slice c of block o starts at (o * extent + c) * inner, and each of its entries loses the
        // mean of the same (o, r).
        double* row = v + (o * at.extent + c) * at.inner;
        const double* mean_row = m.data() + o * at.inner;
        for (std::uint64_t r = 0; r < at.inner; ++r) row[r] = row[r] - mean_row[r];
      }
    return mean;
  }
  // A sparse table is rewritten in one ordered walk; the pairs kept are
  // those `set` would keep (non-zero or NaN).
  const auto stride = strides_without(shape, p);
  const auto& old = std::get<Sparse>(t.data()).pairs;
  std::vector<std::pair<std::uint64_t, double>> pairs;
  std::size_t next = 0;
  // This merge depends on the walk giving ascending flat indices and on old being sorted by index,
  // since one forward pointer reads it. A cell that was absent but has a non-zero mean now gets
  // stored, so the result can hold many more pairs than the input.
  FQ_TRY(for_each_cell(shape, [&](std::span<const std::uint32_t> coord, std::uint64_t flat) -> Status {
    double v = 0.0;
    if (next < old.size() && old[next].first == flat) v = old[next++].second;
    const std::uint64_t mi = reduced_index(coord, stride);
    if (mi >= m.size()) return fail(CoreError::internal("centering mean coord out of range"));
    const double nv = v - m[mi];
    if (nv != 0.0 || std::isnan(nv)) pairs.emplace_back(flat, nv);
    return {};
  }));
  t.assign_sparse(std::move(pairs));
  return mean;
}

}  // namespace

SliceLayout slice_layout(std::span<const std::uint32_t> shape, std::size_t p) {
  SliceLayout at;
  // Shape [3, 4, 5] with p = 1 gives outer 3, extent 4 and inner 5. A p past the shape gives
  // extent 0, so no slice is walked.
  for (std::size_t q = 0; q < p && q < shape.size(); ++q) at.outer *= shape[q];
  for (std::size_t q = p + 1; q < shape.size(); ++q) at.inner *= shape[q];
  at.extent = p < shape.size() ? shape[p] : 0;
  return at;
}

Result<std::vector<double>> weighted_slice_means(const Tensor& t, std::size_t p, std::span<const double> w,
                                                 const SliceTexts& texts) {
  const auto& shape = t.shape();
  if (p >= shape.size()) return fail(CoreError::internal(texts.position));
  if (w.size() < shape[p]) return fail(CoreError::internal(texts.weights));
  const SliceLayout at = slice_layout(shape, p);
  std::vector<double> m(at.outer * at.inner, 0.0);
  // Cell (o, c, r) sits at flat (o * extent + c) * inner + r and adds into
  // m[o * inner + r]; each mean takes its cells in c order, as the odometer
  // walk would.
  if (const std::vector<double>* d = t.dense()) {
    if (d->size() != at.outer * at.extent * at.inner) return fail(CoreError::internal(texts.coord));
    const double* v = d->data();
    for (std::uint64_t o = 0; o < at.outer; ++o)
      for (std::uint64_t c = 0; c < at.extent; ++c) {
        const double wc = w[c];
        const double* row = v + (o * at.extent + c) * at.inner;
        double* mean_row = m.data() + o * at.inner;
        for (std::uint64_t r = 0; r < at.inner; ++r) mean_row[r] += wc * row[r];
      }
    return m;
  }
  // Unstored cells are 0 and add nothing.
  for (const auto& [flat, v] : std::get<Sparse>(t.data()).pairs) {
    // With shape [3, 4, 5] and p = 1, flat 37 splits into o = 1, c = 3, r = 2, because (1 * 4 + 3)
    // * 5 + 2 = 37.
    const std::uint64_t o = flat / (at.extent * at.inner);
    const std::uint64_t c = (flat / at.inner) % at.extent;
    const std::uint64_t r = flat % at.inner;
    if (o >= at.outer) return fail(CoreError::internal(texts.coord));
    m[o * at.inner + r] += w[c] * v;
  }
  return m;
}

Result<double> table_variance(const Tensor& values, const FeatureSet& fs, const WeightCache& weights) {
  std::array<const std::vector<double>*, 3> w{};
  if (fs.ids.size() != values.n_axes()) return fail(CoreError::internal("variance axis escaped support"));
  for (std::size_t p = 0; p < fs.ids.size(); ++p) {
    FQ_ASSIGN_OR_RETURN(w[p], weights.of(fs.ids[p]));
  }
  double s1 = 0.0;
  double s2 = 0.0;
  FQ_TRY(for_each_cell(values.shape(), [&](std::span<const std::uint32_t> coord, std::uint64_t flat) -> Status {
    // Each cell is weighted by the product of its per-axis weights, as a product reference measure
    // requires.
    double weight = 1.0;
    for (std::size_t p = 0; p < coord.size(); ++p) {
      if (coord[p] >= w[p]->size()) return fail(CoreError::internal("variance cell escaped axis weights"));
      weight = weight * (*w[p])[coord[p]];
    }
    const double v = values.value_at_flat(flat);
    s1 += weight * v;
    s2 += weight * (v * v);
    return {};
  }));
  // This equals E[v^2] - E[v]^2 when the cell weights sum to 1.
  return s2 - s1 * s1;
}

Result<TableBank> purify(RawMap raw, double intercept, const WeightCache& weights, const MergedGrids& grids,
                         PurifyMode mode) {
  if (mode != PurifyMode::SinglePass)
    return fail(CoreError::invalid_config("v1 purify is SinglePass only (product/uniform w)"));
  // Axes live in their own map so that lower-order tables created during the cascade can get axes
  // too. raw is emptied once its contents have been moved out.
  std::map<FeatureSet, Tensor> tensors;
  std::map<FeatureSet, std::vector<AxisId>> axes;
  for (auto& [fs, table] : raw) {
    tensors.emplace(fs, std::move(table.tensor));
    axes.emplace(fs, std::move(table.axes));
  }
  raw.clear();

  // The order must descend. Centring an order-k table adds means into order k - 1 tables, and
  // those must still be uncentred, or they would keep a non-zero mean. order is unsigned, so the
  // loop stops when it steps from 1 to 0.
  for (std::size_t order = 3; order >= 1; --order) {
    // The sets of this order are listed first because the body inserts new, lower-order tables
    // into the same map.
    std::vector<FeatureSet> sets;
    for (const auto& [fs, t] : tensors)
      if (fs.order() == order) sets.push_back(fs);
    for (const FeatureSet& fs : sets) {
      for (std::size_t p = 0; p < order; ++p) {
        FQ_ASSIGN_OR_RETURN(const std::vector<double>* w, weights.of(fs.ids[p]));
        auto it = tensors.find(fs);
        if (it == tensors.end()) return fail(CoreError::internal("purify support vanished"));
        FQ_ASSIGN_OR_RETURN(Tensor mean, centre_along(it->second, p, *w));
        // A main effect has one axis, so its mean is a one-cell scalar that goes into the
        // intercept.
        if (order == 1) {
          if (mean.n_axes() != 0) return fail(CoreError::internal("order-1 mean is not a scalar"));
          intercept += (*mean.dense())[0];
          continue;
        }
        FeatureSet target;
        for (std::size_t q = 0; q < order; ++q)
          if (q != p) target.ids.push_back(fs.ids[q]);
        auto tt = tensors.find(target);
        if (tt == tensors.end()) {
          // A missing lower-order table starts as dense zeros shaped by the merged cell counts,
          // with matching axes.
          FQ_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> extents, merged_extents(grids, target));
          FQ_ASSIGN_OR_RETURN(Tensor zeros, Tensor::try_zeros(std::span<const std::uint64_t>(extents)));
          FQ_ASSIGN_OR_RETURN(std::vector<AxisId> target_axes, axis_ids(grids, target));
          tt = tensors.emplace(target, std::move(zeros)).first;
          axes.emplace(target, std::move(target_axes));
        }
        Tensor& dst = tt->second;
        if (dst.shape() != mean.shape()) return fail(CoreError::internal("cascade mean coord out of range"));
        const std::vector<double>& m = *mean.dense();
        if (std::vector<double>* d = dst.dense()) {
          for (std::size_t i = 0; i < m.size(); ++i) (*d)[i] = (*d)[i] + m[i];
        } else {
          // For a sparse target the walk's flat index equals the mean's row-major index, because
          // the shapes match.
          FQ_TRY(for_each_cell(dst.shape(), [&](std::span<const std::uint32_t> coord, std::uint64_t flat) -> Status {
            return dst.add(coord, m[flat]);
          }));
        }
      }
    }
  }

  TableBank bank;
  for (auto& [fs, values] : tensors) {
    auto a = axes.find(fs);
    if (a == axes.end()) return fail(CoreError::internal("table lost its axes"));
    // Tables enter the bank in FeatureSet order, the map's order. Support starts as a zero-axis
    // placeholder and the variance as 0, and both are replaced below.
    EffectTable table{std::move(values), Tensor::try_sparse_zeros(std::span<const std::uint32_t>()).value(),
                      std::nullopt, std::move(a->second), fs, 0.0};
    FQ_ASSIGN_OR_RETURN(table.variance, table_variance(table.values, fs, weights));
    // Support has the table's shape; a sparse table keeps sparse counts so a
    // table too large to hold dense stays small.
    if (table.values.is_sparse()) {
      FQ_ASSIGN_OR_RETURN(table.support, Tensor::try_sparse_zeros(std::span<const std::uint32_t>(table.values.shape())));
    } else {
      FQ_ASSIGN_OR_RETURN(table.support, Tensor::try_zeros(std::span<const std::uint32_t>(table.values.shape())));
    }
    bank.tables.push_back(std::move(table));
  }
  FQ_ASSIGN_OR_RETURN(bank.grids, grids.border_grids());
  bank.reference = weights.measure;
  // f0 is the caller's intercept plus every main-effect mean removed during the cascade.
  bank.f0 = intercept;
  return bank;
}

Status fill_support(TableBank& bank, const MergedGrids& grids, const data::BinnedMatrix& matrix) {
  // Each feature's cell of every row, worked out once for all the tables
  // that read the feature.
  std::vector<std::vector<std::uint32_t>> cells(grids.size());
  // cells[raw] is filled on first use, and an empty vector means not filled yet. With no rows it
  // stays empty and is returned unchanged.
  const auto cells_of = [&](std::uint32_t raw) -> Result<const std::vector<std::uint32_t>*> {
    FQ_ASSIGN_OR_RETURN(const MergedAxis* a, grids.axis(raw));
    std::vector<std::uint32_t>& out = cells[raw];
    if (!out.empty() || matrix.n_rows == 0) return &out;
    const std::uint64_t axis = a->model_axis;
    if (axis >= matrix.data.size() || matrix.data[axis].size() < matrix.n_rows)
      return fail(CoreError::shape_mismatch(fmt::cat("serve matrix missing column ", axis, " for support")));
    const std::vector<std::uint32_t> cell_of_bin = a->bin_to_cell_table();
    out.resize(matrix.n_rows);
    for (std::uint32_t row = 0; row < matrix.n_rows; ++row) {
      const std::uint8_t b = matrix.data[axis][row];
      // A bin past the table is exactly a bin that model_bin_to_cell refuses, so its error is
      // returned instead of reading out of range.
      if (b >= cell_of_bin.size()) {
        FQ_TRY(a->model_bin_to_cell(b));
      }
      out[row] = cell_of_bin[b];
    }
    return &out;
  };
  for (EffectTable& table : bank.tables) {
    const std::size_t n = table.features.ids.size();
    if (n > 3) return fail(CoreError::internal("support coord out of range"));
    std::array<const std::vector<std::uint32_t>*, 3> col{};
    for (std::size_t p = 0; p < n; ++p) {
      FQ_ASSIGN_OR_RETURN(col[p], cells_of(table.features.ids[p]));
    }
    std::vector<double>* dense = table.support.dense();
    const auto& shape = table.support.shape();
    if (shape.size() != n) return fail(CoreError::internal("support coord out of range"));
    // Row cells come from the merged grids, so they lie inside a table whose
    // extents are the grids' cell counts.
    std::array<std::uint64_t, 3> stride{};
    std::uint64_t cells = 1;
    // Strides are row-major, built from the last axis. Cell counts [3, 4] give strides [4, 1], so
    // cells (2, 1) count at flat 9.
    for (std::size_t p = n; p-- > 0;) {
      if (shape[p] != grids.axes[table.features.ids[p]].n_cells())
        return fail(CoreError::internal("support coord out of range"));
      stride[p] = cells;
      cells *= shape[p];
    }
    if (dense && dense->size() != cells) return fail(CoreError::internal("support coord out of range"));
    std::array<std::uint32_t, 3> coord{};
    for (std::uint32_t row = 0; row < matrix.n_rows; ++row) {
      std::uint64_t index = 0;
      for (std::size_t p = 0; p < n; ++p) {
        coord[p] = (*col[p])[row];
        index += coord[p] * stride[p];
      }
      if (dense) {
        (*dense)[index] += 1.0;
      } else {
        FQ_TRY(table.support.add(std::span<const std::uint32_t>(coord.data(), n), 1.0));
      }
    }
  }
  return {};
}

}  // namespace fq::explain
