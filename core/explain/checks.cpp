#include "core/explain/checks.h"

#include <algorithm>
#include <cmath>

#include "core/format.h"

namespace fq::explain {

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kMix = 0xBF58476D1CE4E5B9ull;

std::uint64_t mixed(std::uint64_t j, std::uint64_t k) {
  const std::uint64_t z = j * kGolden + k * kMix;
  const std::uint64_t a = (z ^ (z >> 30)) * kMix;
  return a ^ (a >> 27);
}

// Both sides and their difference finite, and the difference within tol.
bool agrees(double a, double b, double tol) {
  const double d = a - b;
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(d) && std::fabs(d) <= tol;
}

void insert_all(std::vector<std::uint32_t>& into, std::span<const std::uint32_t> ids) {
  into.insert(into.end(), ids.begin(), ids.end());
}

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

Result<std::vector<std::uint32_t>> gate_features(const engine::Model& model, const TableBank& bank) {
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, model_features(model));
  for (const EffectTable& t : bank.tables) insert_all(feats, t.features.ids);
  for (const FactoredTriple& t : bank.factored) insert_all(feats, t.features.ids);
  sort_unique(feats);
  return feats;
}

// Visits every check point: visit(j, x_cells) with x_cells one entry per raw
// feature (0 outside the check features).
template <class Visit>
Status for_each_point(const CheckPoints& points, std::size_t n_raw, Visit&& visit) {
  std::vector<std::uint32_t> x_cells(n_raw, 0);
  for (std::uint64_t j = 0; j < points.count; ++j) {
    points.fill(j, x_cells);
    FQ_TRY(visit(j, std::span<const std::uint32_t>(x_cells)));
  }
  return {};
}

// Points are evaluated in blocks so that the long float64 sums of different
// points (one per tree, box or table, in a fixed order per point) run side
// by side instead of one dependent chain at a time.
constexpr std::size_t kBlock = 256;

// Up to kBlock points; point i's cells are x[i * stride + raw] for raw <
// stride - 1, and x[i * stride + stride - 1] = 0 is the padding feature.
struct PointBlock {
  std::size_t n = 0;
  std::size_t stride = 0;
  std::vector<std::uint32_t> x;
  std::span<const std::uint32_t> point(std::size_t i) const { return {x.data() + i * stride, stride - 1}; }
};

// visit(j0, block) for consecutive blocks of points; fill(j, x_cells) writes
// point j's cells.
template <class Fill, class Visit>
Status for_each_block(std::uint64_t count, std::size_t n_raw, Fill&& fill, Visit&& visit) {
  PointBlock block;
  block.stride = n_raw + 1;
  block.x.assign(kBlock * block.stride, 0);
  for (std::uint64_t j0 = 0; j0 < count; j0 += kBlock) {
    block.n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, count - j0));
    for (std::size_t i = 0; i < block.n; ++i)
      fill(j0 + i, std::span<std::uint32_t>(block.x.data() + i * block.stride, n_raw));
    FQ_TRY(visit(j0, static_cast<const PointBlock&>(block)));
  }
  return {};
}

template <class Visit>
Status for_each_point_block(const CheckPoints& points, std::size_t n_raw, Visit&& visit) {
  return for_each_block(
      points.count, n_raw, [&](std::uint64_t j, std::span<std::uint32_t> x) { points.fill(j, x); }, visit);
}

// Factored triples read on merged cells, their box masks back to back.
class TriplesOnCells {
 public:
  static TriplesOnCells of(std::span<const FactoredTriple> triples, const MergedGrids& grids) {
    TriplesOnCells out;
    for (const FactoredTriple& t : triples) {
      Triple e;
      e.source = &t;
      bool fits = t.features.ids.size() == 3;
      for (std::size_t k = 0; fits && k < 3; ++k) {
        e.raw[k] = t.features.ids[k];
        fits = e.raw[k] < grids.size();
      }
      for (const TripleBox& box : t.boxes) {
        Box b;
        for (std::size_t k = 0; fits && k < 3; ++k) {
          fits = box.low[k].size() >= grids.axes[e.raw[k]].n_cells();
          b.offset[k] = static_cast<std::uint32_t>(out.masks_.size());
          for (std::uint8_t m : box.low[k]) out.masks_.push_back(static_cast<std::uint8_t>((m != 0) << k));
        }
        b.octants = box.octants;
        e.boxes.push_back(b);
      }
      e.fast = fits;
      out.triples_.push_back(std::move(e));
    }
    return out;
  }

  std::size_t size() const { return triples_.size(); }
  const FactoredTriple& source(std::size_t t) const { return *triples_[t].source; }

  // values[t * kBlock + i]: triple t at point i of the block. The block's
  // cells must lie inside their merged grids.
  Status values(const PointBlock& block, std::vector<double>& values) const {
    values.assign(triples_.size() * kBlock, 0.0);
    for (std::size_t t = 0; t < triples_.size(); ++t) {
      const Triple& e = triples_[t];
      double* v = values.data() + t * kBlock;
      if (!e.fast) {
        for (std::size_t i = 0; i < block.n; ++i) {
          FQ_ASSIGN_OR_RETURN(v[i], e.source->eval(block.point(i)));
        }
        continue;
      }
      for (const Box& b : e.boxes) {
        const std::uint8_t* m0 = masks_.data() + b.offset[0];
        const std::uint8_t* m1 = masks_.data() + b.offset[1];
        const std::uint8_t* m2 = masks_.data() + b.offset[2];
        for (std::size_t i = 0; i < block.n; ++i) {
          const std::uint32_t* x = block.x.data() + i * block.stride;
          v[i] = v[i] + b.octants[m0[x[e.raw[0]]] | m1[x[e.raw[1]]] | m2[x[e.raw[2]]]];
        }
      }
    }
    return {};
  }

 private:
  struct Box {
    std::array<std::uint32_t, 3> offset{};
    std::array<double, 8> octants{};
  };
  struct Triple {
    const FactoredTriple* source = nullptr;
    std::array<std::uint32_t, 3> raw{};
    std::vector<Box> boxes;
    bool fast = false;
  };
  std::vector<Triple> triples_;
  std::vector<std::uint8_t> masks_;  // mask bit k already shifted to octant bit k
};

Result<std::vector<const std::vector<double>*>> weights_of_features(const WeightCache& weights,
                                                                    std::span<const std::uint32_t> feats) {
  std::vector<const std::vector<double>*> w;
  for (std::uint32_t raw : feats) {
    FQ_ASSIGN_OR_RETURN(const std::vector<double>* wr, weights.of(raw));
    w.push_back(wr);
  }
  return w;
}

// Tables read on merged cells with their strides precomputed: the sum of
// the tables' values at a point in list order, optionally shared out to the
// features like `TableBank::shap`. A lookup that does not fit returns none,
// and the caller asks the table's own lookup for the error.
class TablesOnCells {
 public:
  void add(std::span<const std::uint32_t> raws, const Tensor& t) {
    Entry e;
    e.n = static_cast<std::uint32_t>(raws.size());
    e.tensor = &t;
    e.dense = t.dense();
    std::uint64_t stride = 1;
    for (std::size_t p = raws.size(); p-- > 0;) {
      e.raw[p] = raws[p];
      e.extent[p] = p < t.shape().size() ? t.shape()[p] : 0;
      e.stride[p] = stride;
      stride *= e.extent[p];
    }
    e.ok = t.shape().size() == raws.size() && (!e.dense || e.dense->size() == stride);
    entries_.push_back(e);
  }

  // Adds every table's value at x to acc (and v / k to phi[raw] of its k
  // features when phi is given); false when some lookup does not fit.
  bool accumulate(std::span<const std::uint32_t> x, double& acc, std::span<double> phi) const {
    for (const Entry& e : entries_) {
      if (!e.ok) return false;
      std::uint64_t index = 0;
      for (std::uint32_t p = 0; p < e.n; ++p) {
        if (e.raw[p] >= x.size()) return false;
        const std::uint32_t c = x[e.raw[p]];
        if (c >= e.extent[p]) return false;
        index += c * e.stride[p];
      }
      const double v = e.dense ? (*e.dense)[index] : e.tensor->value_at_flat(index);
      acc = acc + v;
      if (!phi.empty()) {
        for (std::uint32_t p = 0; p < e.n; ++p) {
          if (e.raw[p] >= phi.size()) return false;
          phi[e.raw[p]] += v / static_cast<double>(e.n);
        }
      }
    }
    return true;
  }

 private:
  struct Entry {
    std::array<std::uint32_t, 3> raw{};
    std::array<std::uint32_t, 3> extent{};
    std::array<std::uint64_t, 3> stride{};
    std::uint32_t n = 0;
    const Tensor* tensor = nullptr;
    const std::vector<double>* dense = nullptr;
    bool ok = true;
  };
  std::vector<Entry> entries_;
};

// The model, the bank score and the Shapley sum at every gate point.
struct GateValues {
  std::vector<double> model;
  std::vector<double> bank;
  std::vector<double> shap_sum;  // empty unless asked for
};

Result<GateValues> evaluate_gate(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                                 const CheckPoints& points, bool with_shap, const ModelPointValues* known = nullptr) {
  const bool reuse = known && known->features == points.features && known->values.size() == points.count;
  FQ_ASSIGN_OR_RETURN(const ModelOnCells on_cells, ModelOnCells::build(model, grids));
  TablesOnCells tables;
  for (const EffectTable& t : bank.tables) {
    std::vector<std::uint32_t> raws;
    for (const AxisId& a : t.axes) raws.push_back(a.raw);
    tables.add(raws, t.values);
  }
  const bool plain_features = std::all_of(bank.tables.begin(), bank.tables.end(), [](const EffectTable& t) {
    if (t.axes.size() != t.features.ids.size()) return false;
    for (std::size_t p = 0; p < t.axes.size(); ++p)
      if (t.axes[p].raw != t.features.ids[p]) return false;
    return true;
  });
  const TriplesOnCells triples = TriplesOnCells::of(bank.factored, grids);
  GateValues out;
  out.model.resize(points.count);
  out.bank.resize(points.count);
  if (with_shap) out.shap_sum.resize(points.count);
  std::vector<double> phi(bank.grids.size(), 0.0);
  std::vector<double> triple_values;
  FQ_TRY(for_each_point_block(points, grids.size(), [&](std::uint64_t j0, const PointBlock& block) -> Status {
    if (reuse) {
      std::copy_n(known->values.begin() + static_cast<std::ptrdiff_t>(j0), block.n,
                  out.model.begin() + static_cast<std::ptrdiff_t>(j0));
    } else {
      FQ_TRY(on_cells.values(block.x, block.stride, block.n, std::span<double>(out.model).subspan(j0, block.n)));
    }
    FQ_TRY(triples.values(block, triple_values));
    for (std::size_t i = 0; i < block.n; ++i) {
      const std::span<const std::uint32_t> x = block.point(i);
      std::fill(phi.begin(), phi.end(), 0.0);
      double score = bank.f0;
      // The Shapley split needs the features of each table; when a table's
      // axes are not exactly its features the bank's own queries answer.
      if (!plain_features || !tables.accumulate(x, score, with_shap ? std::span<double>(phi) : std::span<double>())) {
        FQ_ASSIGN_OR_RETURN(score, bank.score(x));
        if (with_shap) {
          FQ_ASSIGN_OR_RETURN(phi, bank.shap(x));
        }
      } else {
        for (std::size_t t = 0; t < triples.size(); ++t) {
          const double v = triple_values[t * kBlock + i];
          score = score + v;
          if (with_shap) {
            const FeatureSet& fs = triples.source(t).features;
            for (std::uint32_t raw : fs.ids) {
              if (raw >= phi.size()) return fail(CoreError::internal("shap raw index escaped phi"));
              phi[raw] += v / static_cast<double>(fs.ids.size());
            }
          }
        }
      }
      out.bank[j0 + i] = score;
      if (with_shap) {
        double s = bank.f0;
        for (double p : phi) s += p;
        out.shap_sum[j0 + i] = s;
      }
    }
    return {};
  }));
  return out;
}

Status compare_reconstruction(const GateValues& g, double tau) {
  for (std::size_t j = 0; j < g.model.size(); ++j)
    if (!agrees(g.model[j], g.bank[j], tau)) return fail(CoreError::invariant(Invariant::Reconstruction));
  return {};
}

Status compare_three_way(const GateValues& g, double tau) {
  for (std::size_t j = 0; j < g.model.size(); ++j)
    if (!agrees(g.model[j], g.bank[j], tau) || !agrees(g.bank[j], g.shap_sum[j], tau))
      return fail(CoreError::invariant(Invariant::ThreeWayEqual));
  return {};
}

Status variance_sum(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                    const WeightCache& weights, const CheckPoints& points, const GateValues* gate);

}  // namespace

double tolerance(std::size_t n_trees) {
  return static_cast<double>(std::max<std::size_t>(n_trees, 1)) * 4.0 * 1.1920928955078125e-07;
}

Result<std::vector<std::uint32_t>> model_features(const engine::Model& model) {
  std::vector<std::uint32_t> feats;
  for (const engine::ScaledTree& st : model.trees) {
    for (const engine::Split& s : st.tree.splits) {
      FQ_ASSIGN_OR_RETURN(const std::uint32_t raw, raw_of_axis(model, s.axis));
      feats.push_back(raw);
    }
  }
  sort_unique(feats);
  return feats;
}

std::uint32_t hashed_cell(std::uint64_t j, std::uint64_t k, std::uint32_t cells) {
  return static_cast<std::uint32_t>(mixed(j, k) % cells);
}

Result<CheckPoints> CheckPoints::over(std::vector<std::uint32_t> features, const MergedGrids& grids) {
  CheckPoints p;
  std::uint64_t e = 1;
  for (std::uint32_t raw : features) {
    FQ_ASSIGN_OR_RETURN(const AxisId id, grids.axis_id(raw));
    p.cells.push_back(id.cells);
    if (__builtin_mul_overflow(e, static_cast<std::uint64_t>(id.cells), &e)) e = UINT64_MAX;
  }
  p.features = std::move(features);
  p.exhaustive = e <= kMaxCheckPoints;
  p.count = p.exhaustive ? e : kMaxCheckPoints;
  return p;
}

void CheckPoints::fill(std::uint64_t j, std::span<std::uint32_t> x_cells) const {
  if (exhaustive) {
    // Mixed-radix digits of j, the last feature fastest: odometer order.
    for (std::size_t k = features.size(); k-- > 0;) {
      x_cells[features[k]] = static_cast<std::uint32_t>(j % cells[k]);
      j /= cells[k];
    }
    return;
  }
  for (std::size_t k = 0; k < features.size(); ++k) x_cells[features[k]] = hashed_cell(j, k, cells[k]);
}

Result<ModelOnCells> ModelOnCells::build(const engine::Model& model, const MergedGrids& grids) {
  ModelOnCells out;
  out.model_ = &model;
  out.grids_ = &grids;
  for (const MergedAxis& a : grids.axes) {
    std::vector<std::uint8_t> rep(a.n_cells());
    for (std::uint32_t c = 0; c < rep.size(); ++c) {
      FQ_ASSIGN_OR_RETURN(rep[c], a.rep_model_bin(c));
    }
    out.n_cells_.push_back(static_cast<std::uint32_t>(rep.size()));
    out.rep_bins_.push_back(std::move(rep));
  }
  // A tree of fewer than three levels reads the padding feature (one past
  // the last, always in cell 0) through a one-cell run of zero bits.
  const auto pad_raw = static_cast<std::uint32_t>(grids.axes.size());
  out.bits_.push_back(0);
  for (const engine::ScaledTree& st : model.trees) {
    FQ_ASSIGN_OR_RETURN(const FeatureSet fs, tree_features(model, st.tree));
    FQ_ASSIGN_OR_RETURN(const CellBits bits, tree_cell_bits(model, st.tree, fs, grids));
    TreeOnCells t;
    for (std::size_t p = 0; p < 3; ++p) {
      if (p < fs.ids.size()) {
        t.raw[p] = fs.ids[p];
        t.offset[p] = static_cast<std::uint32_t>(out.bits_.size());
        out.bits_.insert(out.bits_.end(), bits.bits[p].begin(), bits.bits[p].end());
      } else {
        t.raw[p] = pad_raw;
        t.offset[p] = 0;
      }
    }
    for (std::size_t leaf = 0; leaf < 8; ++leaf)
      t.scaled[leaf] = static_cast<double>(st.alpha) * static_cast<double>(st.tree.leaves[leaf]);
    out.trees_.push_back(t);
  }
  return out;
}

Result<double> ModelOnCells::value(std::span<const std::uint32_t> x_cells) const {
  // Checked once per point, so the tree loop reads without checks.
  const std::size_t n_raw = n_cells_.size();
  if (!trees_.empty() && x_cells.size() < n_raw) return fail(CoreError::internal("x_cells raw index escaped"));
  std::array<std::uint32_t, 65> small{};
  std::vector<std::uint32_t> large;
  std::uint32_t* x = small.data();
  if (n_raw + 1 > small.size()) {
    large.assign(n_raw + 1, 0);
    x = large.data();
  }
  for (std::size_t raw = 0; raw < n_raw; ++raw) {
    if (x_cells[raw] >= n_cells_[raw]) return fail(CoreError::internal("rep_bins axis index escaped"));
    x[raw] = x_cells[raw];
  }
  x[n_raw] = 0;
  const std::uint8_t* bits = bits_.data();
  double acc = static_cast<double>(model_->f0);
  for (const TreeOnCells& t : trees_) {
    const unsigned leaf = bits[t.offset[0] + x[t.raw[0]]] | bits[t.offset[1] + x[t.raw[1]]] |
                          bits[t.offset[2] + x[t.raw[2]]];
    acc = acc + t.scaled[leaf];
  }
  if (!model_->correction) return acc;
  std::vector<std::uint8_t> row(model_->grids.size(), 0);
  for (std::size_t raw = 0; raw < grids_->axes.size() && raw < x_cells.size(); ++raw) {
    const std::uint64_t axis = grids_->axes[raw].model_axis;
    if (axis >= row.size() || x_cells[raw] >= rep_bins_[raw].size())
      return fail(CoreError::internal("rep_bins axis index escaped"));
    row[axis] = rep_bins_[raw][x_cells[raw]];
  }
  FQ_ASSIGN_OR_RETURN(const double delta, model_->correction_delta(row));
  return acc + delta;
}

Status ModelOnCells::values(std::span<const std::uint32_t> xs, std::size_t stride, std::size_t n,
                           std::span<double> out) const {
  const std::size_t n_raw = n_cells_.size();
  if (stride < n_raw + 1 || xs.size() < n * stride || out.size() < n)
    return fail(CoreError::internal("x_cells raw index escaped"));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t* x = xs.data() + i * stride;
    for (std::size_t raw = 0; raw < n_raw; ++raw)
      if (x[raw] >= n_cells_[raw]) return fail(CoreError::internal("rep_bins axis index escaped"));
    if (x[n_raw] != 0) return fail(CoreError::internal("x_cells raw index escaped"));
  }
  const double f0 = static_cast<double>(model_->f0);
  for (std::size_t i = 0; i < n; ++i) out[i] = f0;
  const std::uint8_t* bits = bits_.data();
  for (const TreeOnCells& t : trees_) {
    const std::uint8_t* b0 = bits + t.offset[0];
    const std::uint8_t* b1 = bits + t.offset[1];
    const std::uint8_t* b2 = bits + t.offset[2];
    const std::uint32_t* x = xs.data();
    for (std::size_t i = 0; i < n; ++i, x += stride)
      out[i] = out[i] + t.scaled[b0[x[t.raw[0]]] | b1[x[t.raw[1]]] | b2[x[t.raw[2]]]];
  }
  if (!model_->correction) return {};
  std::vector<std::uint8_t> row(model_->grids.size(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t* x = xs.data() + i * stride;
    for (std::size_t raw = 0; raw < n_raw; ++raw) {
      const std::uint64_t axis = grids_->axes[raw].model_axis;
      if (axis >= row.size()) return fail(CoreError::internal("rep_bins axis index escaped"));
      row[axis] = rep_bins_[raw][x[raw]];
    }
    FQ_ASSIGN_OR_RETURN(const double delta, model_->correction_delta(row));
    out[i] = out[i] + delta;
  }
  return {};
}

Status verify_raw_accumulation(const engine::Model& model, const MergedGrids& grids, const RawMap& raw,
                               double intercept, std::span<const FactoredTriple> triples, ModelPointValues* keep) {
  const double tau = tolerance(model.trees.size());
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, model_features(model));
  for (const auto& [fs, t] : raw) insert_all(feats, fs.ids);
  for (const FactoredTriple& t : triples) insert_all(feats, t.features.ids);
  sort_unique(feats);
  FQ_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::over(std::move(feats), grids));
  FQ_ASSIGN_OR_RETURN(const ModelOnCells on_cells, ModelOnCells::build(model, grids));
  TablesOnCells tables;
  for (const auto& [fs, t] : raw) tables.add(fs.ids, t.tensor);
  const TriplesOnCells triple_eval = TriplesOnCells::of(triples, grids);
  std::vector<std::uint32_t> coord;
  std::array<double, kBlock> f{};
  std::vector<double> triple_values;
  if (keep) {
    keep->features = points.features;
    keep->values.assign(points.count, 0.0);
  }
  return for_each_point_block(points, grids.size(), [&](std::uint64_t j0, const PointBlock& block) -> Status {
    FQ_TRY(on_cells.values(block.x, block.stride, block.n, std::span<double>(f.data(), block.n)));
    if (keep) std::copy_n(f.begin(), block.n, keep->values.begin() + static_cast<std::ptrdiff_t>(j0));
    FQ_TRY(triple_eval.values(block, triple_values));
    for (std::size_t i = 0; i < block.n; ++i) {
      const std::span<const std::uint32_t> x = block.point(i);
      double acc = intercept;
      if (!tables.accumulate(x, acc, {})) {
        acc = intercept;
        for (const auto& [fs, t] : raw) {
          coord.clear();
          for (std::uint32_t r : fs.ids) {
            if (r >= x.size()) return fail(CoreError::internal("raw checkpoint x_cells missing raw"));
            coord.push_back(x[r]);
          }
          const auto v = t.tensor.at(coord);
          if (!v) return fail(CoreError::internal("raw checkpoint coord out of range"));
          acc = acc + *v;
        }
      }
      for (std::size_t t = 0; t < triple_eval.size(); ++t) acc = acc + triple_values[t * kBlock + i];
      if (!agrees(f[i], acc, tau))
        return fail(CoreError::internal("raw accumulation does not reconstruct the ensemble"));
    }
    return {};
  });
}

Status check_reconstruction(const engine::Model& model, const TableBank& bank) {
  FQ_ASSIGN_OR_RETURN(const MergedGrids grids, MergedGrids::from_model(model));
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, gate_features(model, bank));
  FQ_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::over(std::move(feats), grids));
  FQ_ASSIGN_OR_RETURN(const GateValues gate, evaluate_gate(model, bank, grids, points, false));
  return compare_reconstruction(gate, tolerance(model.trees.size()));
}

Status check_mass_conservation(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                               const WeightCache& weights) {
  const double tau = tolerance(model.trees.size());
  double mean = static_cast<double>(model.f0);
  for (const engine::ScaledTree& st : model.trees) {
    // Under a product measure a tree's mean is the sum over its leaves of
    // the leaf times the mass of the leaf's side on every level.
    std::array<double, 3> low{};
    std::array<double, 3> high{};
    const std::size_t depth = st.tree.splits.size();
    if (depth > 3) return fail(CoreError::internal("mass: oblivious leaf index escaped 0..8"));
    for (std::size_t l = 0; l < depth; ++l) {
      const engine::Split& s = st.tree.splits[l];
      FQ_ASSIGN_OR_RETURN(const std::uint32_t raw, raw_of_axis(model, s.axis));
      FQ_ASSIGN_OR_RETURN(const std::vector<double>* w, weights.of(raw));
      FQ_ASSIGN_OR_RETURN(const MergedAxis* a, grids.axis(raw));
      if (w->size() != a->n_cells()) return fail(CoreError::internal("mass cell escaped axis weights"));
      for (std::uint32_t c = 0; c < w->size(); ++c) {
        FQ_ASSIGN_OR_RETURN(const std::uint8_t bin, a->rep_model_bin(c));
        (s.goes_low(bin) ? low[l] : high[l]) += (*w)[c];
      }
    }
    for (unsigned leaf = 0; leaf < (1u << depth); ++leaf) {
      double mass = 1.0;
      for (std::size_t l = 0; l < depth; ++l) mass = mass * (((leaf >> l) & 1) ? low[l] : high[l]);
      mean += mass * static_cast<double>(st.tree.leaves[leaf]) * static_cast<double>(st.alpha);
    }
  }
  if (model.correction) {
    for (const engine::CorrectionTable& ct : model.correction->tables) {
      std::vector<const std::vector<double>*> w;
      for (std::uint32_t axis : ct.axes) {
        if (axis >= model.provenance.size())
          return fail(CoreError::internal(fmt::cat("correction mass axis ", axis, " absent from provenance")));
        FQ_ASSIGN_OR_RETURN(const std::vector<double>* wr, weights.of(model.provenance[axis].raw));
        w.push_back(wr);
      }
      if (w.size() != ct.shape.size()) return fail(CoreError::internal("correction mass tuple shorter than support"));
      FQ_TRY(for_each_cell(ct.shape, [&](std::span<const std::uint32_t> coord, std::uint64_t flat) -> Status {
        double weight = 1.0;
        for (std::size_t p = 0; p < coord.size(); ++p) {
          if (coord[p] >= w[p]->size()) return fail(CoreError::internal("correction mass cell escaped axis weights"));
          weight = weight * (*w[p])[coord[p]];
        }
        if (flat >= ct.values.size()) return fail(CoreError::internal("correction mass flat index escaped values"));
        mean += weight * ct.values[flat];
        return {};
      }));
    }
  }
  if (!agrees(mean, bank.f0, tau)) return fail(CoreError::invariant(Invariant::MassConservation));
  return {};
}

Status check_purity(const TableBank& bank, const WeightCache& weights, double tau) {
  for (const EffectTable& t : bank.tables) {
    const auto& shape = t.values.shape();
    if (t.features.ids.size() != shape.size()) return fail(CoreError::internal("purity axis escaped support"));
    for (std::size_t p = 0; p < shape.size(); ++p) {
      FQ_ASSIGN_OR_RETURN(const std::vector<double>* w, weights.of(t.features.ids[p]));
      // Slice sums keyed by the flat index with axis p held at 0.
      std::uint64_t stride_p = 1;
      for (std::size_t q = p + 1; q < shape.size(); ++q) stride_p *= shape[q];
      std::vector<double> sums;
      std::vector<std::uint64_t> keys;
      std::uint64_t n_other = 1;
      for (std::size_t q = 0; q < shape.size(); ++q)
        if (q != p) n_other *= shape[q];
      sums.assign(n_other, 0.0);
      FQ_TRY(for_each_cell(shape, [&](std::span<const std::uint32_t> coord, std::uint64_t flat) -> Status {
        if (coord[p] >= w->size()) return fail(CoreError::internal("purity cell escaped axis weights"));
        // Index of the slice: the flat index with the p-th digit removed.
        const std::uint64_t hi = flat / (stride_p * shape[p]);
        const std::uint64_t lo = flat % stride_p;
        const std::uint64_t slice = hi * stride_p + lo;
        if (slice >= sums.size()) return fail(CoreError::internal("purity coord out of range"));
        sums[slice] += (*w)[coord[p]] * t.values.value_at_flat(flat);
        return {};
      }));
      for (double s : sums)
        if (!agrees(s, 0.0, tau)) return fail(CoreError::invariant(Invariant::Decomposability));
    }
  }
  for (const FactoredTriple& t : bank.factored) {
    FQ_ASSIGN_OR_RETURN(const auto w, t.feature_weights(weights));
    for (const TripleBox& box : t.boxes) {
      FQ_ASSIGN_OR_RETURN(const SideMasses sides, side_weights(box, w));
      std::array<double, 8> copy = box.octants;
      const Captured captured = center_box_capturing(copy, sides);
      for (const auto& per_feature : captured)
        for (double m : per_feature)
          if (!agrees(m, 0.0, tau)) return fail(CoreError::invariant(Invariant::Decomposability));
    }
  }
  return {};
}

Status check_variance_sum(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                          const WeightCache& weights) {
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, gate_features(model, bank));
  FQ_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::over(std::move(feats), grids));
  return variance_sum(model, bank, grids, weights, points, nullptr);
}

namespace {

// `gate`, when given, holds the model's values at every point of `points`.
Status variance_sum(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                    const WeightCache& weights, const CheckPoints& points, const GateValues* gate) {
  const double tau = tolerance(model.trees.size());
  double s = 0.0;
  for (const EffectTable& t : bank.tables) s += t.variance;
  for (const FactoredTriple& t : bank.factored) s += t.variance;
  FQ_ASSIGN_OR_RETURN(const ModelOnCells on_cells, ModelOnCells::build(model, grids));
  FQ_ASSIGN_OR_RETURN(const auto w, weights_of_features(weights, points.features));

  std::array<double, kBlock> f{};
  if (points.exhaustive) {
    double q = 0.0;
    double r = 0.0;
    double v = 0.0;
    FQ_TRY(for_each_point_block(points, grids.size(), [&](std::uint64_t j0, const PointBlock& block) -> Status {
      if (gate) {
        if (gate->model.size() < j0 + block.n) return fail(CoreError::internal("odometer index escaped buffer"));
        std::copy_n(gate->model.begin() + static_cast<std::ptrdiff_t>(j0), block.n, f.begin());
      } else {
        FQ_TRY(on_cells.values(block.x, block.stride, block.n, std::span<double>(f.data(), block.n)));
      }
      for (std::size_t i = 0; i < block.n; ++i) {
        const std::span<const std::uint32_t> x = block.point(i);
        double joint = 1.0;
        for (std::size_t k = 0; k < points.features.size(); ++k) {
          const std::uint32_t c = x[points.features[k]];
          if (c >= w[k]->size()) return fail(CoreError::internal("variance cell escaped axis weights"));
          joint = joint * (*w[k])[c];
        }
        q += joint;
        r += joint * f[i];
        v += joint * (f[i] * f[i]);
      }
      return {};
    }));
    if (!(q > 0.0 && std::isfinite(q)))
      return fail(CoreError::internal("variance check accumulated non-positive total weight"));
    const double variance = v / q - (r / q) * (r / q);
    if (!agrees(variance, s, 16.0 * tau)) return fail(CoreError::invariant(Invariant::VarianceSum));
    return {};
  }

  // Sampled from the reference measure by inverting each feature's
  // cumulative weights.
  std::vector<std::vector<double>> cumulative;
  for (const std::vector<double>* wk : w) {
    std::vector<double> cum;
    double run = 0.0;
    for (double x : *wk) {
      run += std::max(x, 0.0);
      cum.push_back(run);
    }
    if (cum.empty() || !(cum.back() > 0.0 && std::isfinite(cum.back())))
      return fail(CoreError::internal("variance sampler: axis has non-positive total weight"));
    cumulative.push_back(std::move(cum));
  }
  const auto draw = [&](std::uint64_t j, std::span<std::uint32_t> x) {
    for (std::size_t k = 0; k < points.features.size(); ++k) {
      const std::vector<double>& cum = cumulative[k];
      const double u = static_cast<double>(mixed(j, k) >> 11) * 0x1p-53 * cum.back();
      const auto it = std::upper_bound(cum.begin(), cum.end(), u);
      const std::size_t cell = std::min<std::size_t>(static_cast<std::size_t>(it - cum.begin()), cum.size() - 1);
      x[points.features[k]] = static_cast<std::uint32_t>(cell);
    }
  };
  double sum = 0.0;
  double sum_sq = 0.0;
  FQ_TRY(for_each_block(kMaxCheckPoints, grids.size(), draw, [&](std::uint64_t, const PointBlock& block) -> Status {
    FQ_TRY(on_cells.values(block.x, block.stride, block.n, std::span<double>(f.data(), block.n)));
    for (std::size_t i = 0; i < block.n; ++i) {
      sum += f[i];
      sum_sq += f[i] * f[i];
    }
    return {};
  }));
  const double mean = sum * 0x1p-20;
  const double variance = sum_sq * 0x1p-20 - mean * mean;
  const double tol = 16.0 * tau + 0.05 * (std::fabs(variance) + std::fabs(s));
  if (!agrees(variance, s, tol)) return fail(CoreError::invariant(Invariant::VarianceSum));
  return {};
}

}  // namespace

Status check_three_way_equal(const engine::Model& model, const TableBank& bank, const MergedGrids& grids) {
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, gate_features(model, bank));
  FQ_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::over(std::move(feats), grids));
  FQ_ASSIGN_OR_RETURN(const GateValues gate, evaluate_gate(model, bank, grids, points, true));
  return compare_three_way(gate, tolerance(model.trees.size()));
}

Status check_bank(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                  const WeightCache& weights, const ModelPointValues* known) {
  // The point checks share one evaluation of the model and the bank over
  // the gate points; each comparison still runs in its place in the order.
  const double tau = tolerance(model.trees.size());
  FQ_ASSIGN_OR_RETURN(const MergedGrids rebuilt, MergedGrids::from_model(model));
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, gate_features(model, bank));
  FQ_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::over(std::move(feats), rebuilt));
  FQ_ASSIGN_OR_RETURN(const GateValues gate, evaluate_gate(model, bank, rebuilt, points, true, known));
  FQ_TRY(compare_reconstruction(gate, tau));
  FQ_TRY(check_mass_conservation(model, bank, grids, weights));
  FQ_TRY(check_purity(bank, weights, tau));
  FQ_TRY(variance_sum(model, bank, grids, weights, points, &gate));
  FQ_TRY(compare_three_way(gate, tau));
  return {};
}

}  // namespace fq::explain
