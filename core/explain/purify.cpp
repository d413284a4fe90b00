#include "core/explain/purify.h"

#include <cmath>
#include <map>

#include "core/format.h"

namespace fq::explain {

namespace {

// Row-major strides of `shape` with axis p left out (0 for p itself).
std::array<std::uint64_t, 3> strides_without(std::span<const std::uint32_t> shape, std::size_t p) {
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
  const auto stride = strides_without(shape, p);

  if (w.size() < shape[p]) return fail(CoreError::internal("centering cell escaped axis weights"));
  if (std::vector<double>* d = t.dense()) {
    // The cells of one slice, flat = (o * e_p + c) * inner + r, reach their
    // mean m[o * inner + r] in c order, as the odometer walk would.
    std::uint64_t outer = 1;
    std::uint64_t inner = 1;
    for (std::size_t q = 0; q < p; ++q) outer *= shape[q];
    for (std::size_t q = p + 1; q < shape.size(); ++q) inner *= shape[q];
    const std::uint64_t ep = shape[p];
    if (d->size() != outer * ep * inner) return fail(CoreError::internal("centering coord out of range"));
    if (m.size() != outer * inner) return fail(CoreError::internal("centering mean coord out of range"));
    double* v = d->data();
    for (std::uint64_t o = 0; o < outer; ++o)
      for (std::uint64_t c = 0; c < ep; ++c) {
        const double wc = w[c];
        const double* row = v + (o * ep + c) * inner;
        double* mean_row = m.data() + o * inner;
        for (std::uint64_t r = 0; r < inner; ++r) mean_row[r] += wc * row[r];
      }
    for (std::uint64_t o = 0; o < outer; ++o)
      for (std::uint64_t c = 0; c < ep; ++c) {
        double* row = v + (o * ep + c) * inner;
        const double* mean_row = m.data() + o * inner;
        for (std::uint64_t r = 0; r < inner; ++r) row[r] = row[r] - mean_row[r];
      }
    return mean;
  }

  FQ_TRY(for_each_cell(shape, [&](std::span<const std::uint32_t> coord, std::uint64_t flat) -> Status {
    const std::uint64_t mi = reduced_index(coord, stride);
    if (mi >= m.size()) return fail(CoreError::internal("centering mean coord out of range"));
    m[mi] += w[coord[p]] * t.value_at_flat(flat);
    return {};
  }));
  {
    // Rewritten in one ordered walk; the pairs kept are those `set` would
    // keep (non-zero or NaN).
    const auto& old = std::get<Sparse>(t.data()).pairs;
    std::vector<std::pair<std::uint64_t, double>> pairs;
    std::size_t next = 0;
    FQ_TRY(for_each_cell(shape, [&](std::span<const std::uint32_t> coord, std::uint64_t flat) -> Status {
      double v = 0.0;
      if (next < old.size() && old[next].first == flat) v = old[next++].second;
      const double nv = v - m[reduced_index(coord, stride)];
      if (nv != 0.0 || std::isnan(nv)) pairs.emplace_back(flat, nv);
      return {};
    }));
    t.assign_sparse(std::move(pairs));
  }
  return mean;
}

}  // namespace

Result<double> table_variance(const Tensor& values, const FeatureSet& fs, const WeightCache& weights) {
  std::array<const std::vector<double>*, 3> w{};
  if (fs.ids.size() != values.n_axes()) return fail(CoreError::internal("variance axis escaped support"));
  for (std::size_t p = 0; p < fs.ids.size(); ++p) {
    FQ_ASSIGN_OR_RETURN(w[p], weights.of(fs.ids[p]));
  }
  double s1 = 0.0;
  double s2 = 0.0;
  FQ_TRY(for_each_cell(values.shape(), [&](std::span<const std::uint32_t> coord, std::uint64_t flat) -> Status {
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
  return s2 - s1 * s1;
}

Result<TableBank> purify(RawMap raw, double intercept, const WeightCache& weights, const MergedGrids& grids,
                         PurifyMode /*mode*/) {
  std::map<FeatureSet, Tensor> tensors;
  std::map<FeatureSet, std::vector<AxisId>> axes;
  for (auto& [fs, table] : raw) {
    tensors.emplace(fs, std::move(table.tensor));
    axes.emplace(fs, std::move(table.axes));
  }
  raw.clear();

  for (std::size_t order = 3; order >= 1; --order) {
    std::vector<FeatureSet> sets;
    for (const auto& [fs, t] : tensors)
      if (fs.order() == order) sets.push_back(fs);
    for (const FeatureSet& fs : sets) {
      for (std::size_t p = 0; p < order; ++p) {
        FQ_ASSIGN_OR_RETURN(const std::vector<double>* w, weights.of(fs.ids[p]));
        auto it = tensors.find(fs);
        if (it == tensors.end()) return fail(CoreError::internal("purify support vanished"));
        FQ_ASSIGN_OR_RETURN(Tensor mean, centre_along(it->second, p, *w));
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
  bank.f0 = intercept;
  return bank;
}

Status fill_support(TableBank& bank, const MergedGrids& grids, const data::BinnedMatrix& matrix) {
  for (EffectTable& table : bank.tables) {
    const std::size_t n = table.features.ids.size();
    std::array<const std::uint8_t*, 3> column{};
    std::array<std::vector<std::uint32_t>, 3> cell_of_bin;
    std::array<const MergedAxis*, 3> axis{};
    for (std::size_t p = 0; p < n; ++p) {
      FQ_ASSIGN_OR_RETURN(axis[p], grids.axis(table.features.ids[p]));
      const std::uint64_t a = axis[p]->model_axis;
      if (a >= matrix.data.size() || matrix.data[a].size() < matrix.n_rows)
        return fail(CoreError::shape_mismatch(fmt::cat("serve matrix missing column ", a, " for support")));
      column[p] = matrix.data[a].data();
      cell_of_bin[p] = axis[p]->bin_to_cell_table();
    }
    std::vector<double>* dense = table.support.dense();
    const auto& shape = table.support.shape();
    for (std::uint32_t row = 0; row < matrix.n_rows; ++row) {
      std::array<std::uint32_t, 3> coord{};
      for (std::size_t p = 0; p < n; ++p) {
        const std::uint8_t b = column[p][row];
        if (b >= cell_of_bin[p].size()) {
          FQ_TRY(axis[p]->model_bin_to_cell(b));
        }
        coord[p] = cell_of_bin[p][b];
      }
      const std::span<const std::uint32_t> c(coord.data(), n);
      if (dense) {
        const auto index = flat_index(shape, c);
        if (!index || *index >= dense->size()) return fail(CoreError::internal("support coord out of range"));
        (*dense)[*index] += 1.0;
      } else {
        FQ_TRY(table.support.add(c, 1.0));
      }
    }
  }
  return {};
}

}  // namespace fq::explain
