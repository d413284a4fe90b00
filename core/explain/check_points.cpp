#include "core/explain/check_points.h"

#if FQ_X86
#include <immintrin.h>
#endif

#include "core/engine/score.h"
#include "core/format.h"

namespace fq::explain {

namespace {

double sampled_u(std::uint64_t hash, double total) { return static_cast<double>(hash >> 11) * 0x1p-53 * total; }

// The number of sums at or below u; the sums ascend, so the first one above
// u sits right after them. Counting needs no unpredictable branch.
std::size_t at_or_below(std::span<const double> cumulative, double u) {
  std::size_t n = 0;
  for (double c : cumulative) n += c <= u ? 1 : 0;
  return n;
}

}  // namespace

std::vector<double> cumulative_weights(std::span<const double> w) {
  std::vector<double> cum;
  cum.reserve(w.size());
  double run = 0.0;
  for (double x : w) {
    run += std::max(x, 0.0);
    cum.push_back(run);
  }
  return cum;
}

std::uint32_t sampled_cell(std::uint64_t hash, std::span<const double> cumulative) {
  const std::size_t n = at_or_below(cumulative, sampled_u(hash, cumulative.back()));
  return static_cast<std::uint32_t>(std::min(n, cumulative.size() - 1));
}

CellSampler::CellSampler(std::vector<double> cumulative) : cum_(std::move(cumulative)) {
  // Range b holds the 53-bit draws k with k >> 43 == b, i.e. the hashes
  // (b << 54) .. (b << 54) + 2^54 - 1.
  constexpr int kShift = 64 - kBucketBits;
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << kBucketBits); ++b) {
    const std::uint64_t lowest = b << kShift;
    const std::uint64_t highest = lowest | ((std::uint64_t{1} << kShift) - 1);
    first_.push_back(static_cast<std::uint32_t>(at_or_below(cum_, sampled_u(lowest, cum_.back()))));
    last_.push_back(static_cast<std::uint32_t>(at_or_below(cum_, sampled_u(highest, cum_.back()))));
  }
}

std::uint32_t CellSampler::cell(std::uint64_t hash) const {
  const std::size_t b = static_cast<std::size_t>(hash >> (64 - kBucketBits));
  std::size_t n = first_[b];
  if (n != last_[b]) {
    const double u = sampled_u(hash, cum_.back());
    for (std::size_t i = n; i < last_[b]; ++i) n += cum_[i] <= u ? 1 : 0;
  }
  return static_cast<std::uint32_t>(std::min(n, cum_.size() - 1));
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

Status CellColumns::reset(std::size_t n_raw, std::span<const std::uint32_t> features, std::size_t capacity) {
  for (std::uint32_t raw : features)
    if (raw >= n_raw) return fail(CoreError::internal("check tuple shorter than feats"));
  zeros_.assign(capacity, 0);
  features_.assign(features.begin(), features.end());
  own_.assign(features.size(), std::vector<std::uint16_t>(capacity, 0));
  col.assign(n_raw + 1, zeros_.data());
  for (std::size_t k = 0; k < features.size(); ++k) col[features[k]] = own_[k].data();
  n = 0;
  return {};
}

void CellColumns::point(std::size_t i, std::vector<std::uint32_t>& x) const {
  x.resize(n_raw());
  for (std::size_t raw = 0; raw < x.size(); ++raw) x[raw] = col[raw][i];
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
  // A tree of fewer than three levels reads the padding column (always cell
  // 0) through a one-cell run of zero bits at offset 0.
  const auto pad = static_cast<std::uint32_t>(grids.axes.size());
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
        t.raw[p] = pad;
        t.offset[p] = 0;
      }
    }
    for (std::size_t leaf = 0; leaf < 8; ++leaf)
      t.scaled[leaf] = static_cast<double>(st.alpha) * static_cast<double>(st.tree.leaves[leaf]);
    out.trees_.push_back(t);
    out.scaled_.push_back(t.scaled);
    for (const engine::Split& s : st.tree.splits) {
      FQ_ASSIGN_OR_RETURN(const std::uint32_t raw, raw_of_axis(model, s.axis));
      out.split_axes_.emplace_back(s.axis, raw);
    }
  }
  std::sort(out.split_axes_.begin(), out.split_axes_.end());
  out.split_axes_.erase(std::unique(out.split_axes_.begin(), out.split_axes_.end()), out.split_axes_.end());
  return out;
}

Status ModelOnCells::values(const CellColumns& block, std::span<double> out, Isa isa) const {
  const std::size_t n_raw = n_cells_.size();
  const std::size_t n = block.n;
  if (block.n_raw() != n_raw || out.size() < n) return fail(CoreError::internal("x_cells raw index escaped"));
  // Columns of features outside the block's own are all cell 0, which every
  // feature has.
  for (std::uint32_t raw : block.features()) {
    const std::uint16_t* c = block.col[raw];
    for (std::size_t i = 0; i < n; ++i)
      if (c[i] >= n_cells_[raw]) return fail(CoreError::internal("rep_bins axis index escaped"));
  }
  const double f0 = static_cast<double>(model_->f0);
  for (std::size_t i = 0; i < n; ++i) out[i] = f0;
  FQ_TRY(runnable(isa) == Isa::Scalar ? tree_sums_plain(block, out) : tree_sums_on_bins(block, out, isa));
  if (!model_->correction) return {};
  // Cell 0 is model bin 0, so the row of a point differs from all zeros
  // only on the block's own features.
  std::vector<std::uint8_t> row(model_->grids.size(), 0);
  for (std::uint32_t raw : block.features())
    if (grids_->axes[raw].model_axis >= row.size()) return fail(CoreError::internal("rep_bins axis index escaped"));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t raw : block.features()) row[grids_->axes[raw].model_axis] = rep_bins_[raw][block.col[raw][i]];
    FQ_ASSIGN_OR_RETURN(const double delta, model_->correction_delta(row));
    out[i] = out[i] + delta;
  }
  return {};
}

Status ModelOnCells::tree_sums_on_bins(const CellColumns& block, std::span<double> out, Isa isa) const {
  // Chunks small enough that their byte columns and sums stay in the first
  // level cache while every tree passes over them.
  constexpr std::size_t kChunk = 1024;
  const std::size_t n = block.n;
  data::BinnedMatrix rows;
  rows.n_rows = static_cast<std::uint32_t>(kChunk);
  rows.data.assign(model_->grids.size(), {});
  for (const auto& [axis, raw] : split_axes_) {
    if (axis >= rows.data.size() || raw >= rep_bins_.size())
      return fail(CoreError::internal("rep_bins axis index escaped"));
    rows.data[axis].assign(kChunk, 0);
  }
  FQ_ASSIGN_OR_RETURN(const std::vector<engine::BoundTree> bound, engine::bind_trees(model_->trees, rows));
  for (std::size_t i0 = 0; i0 < n; i0 += kChunk) {
    const std::size_t m = std::min(kChunk, n - i0);
    for (const auto& [axis, raw] : split_axes_) {
      const std::uint16_t* c = block.col[raw] + i0;
      const std::uint8_t* rep = rep_bins_[raw].data();
      std::uint8_t* b = rows.data[axis].data();
      for (std::size_t i = 0; i < m; ++i) b[i] = rep[c[i]];
    }
    engine::add_trees_f64(bound, scaled_, 0, out.subspan(i0, m), isa);
  }
  return {};
}

Status ModelOnCells::tree_sums_plain(const CellColumns& block, std::span<double> out) const {
  const std::size_t n = block.n;
  // Four trees per pass over a chunk of points small enough that its
  // columns stay in cache while every tree reads them; each point still adds
  // the trees one after the other, in model order.
  constexpr std::size_t kChunk = 4096;
  for (std::size_t i0 = 0; i0 < n; i0 += kChunk) {
    const std::size_t i1 = std::min(n, i0 + kChunk);
    // One tree read on this block: its three columns and bit tables.
    struct Lane {
      const std::uint16_t* c0;
      const std::uint16_t* c1;
      const std::uint16_t* c2;
      const std::uint8_t* b0;
      const std::uint8_t* b1;
      const std::uint8_t* b2;
      const double* scaled;
      double operator()(std::size_t i) const { return scaled[b0[c0[i]] | b1[c1[i]] | b2[c2[i]]]; }
    };
    const auto lane = [&](const TreeOnCells& t) {
      const std::uint8_t* bits = bits_.data();
      return Lane{block.col[t.raw[0]], block.col[t.raw[1]], block.col[t.raw[2]], bits + t.offset[0],
                  bits + t.offset[1],  bits + t.offset[2],  t.scaled.data()};
    };
    std::size_t t = 0;
    for (; t + 4 <= trees_.size(); t += 4) {
      const Lane la = lane(trees_[t]);
      const Lane lb = lane(trees_[t + 1]);
      const Lane lc = lane(trees_[t + 2]);
      const Lane ld = lane(trees_[t + 3]);
      for (std::size_t i = i0; i < i1; ++i) {
        double acc = out[i];
        acc = acc + la(i);
        acc = acc + lb(i);
        acc = acc + lc(i);
        acc = acc + ld(i);
        out[i] = acc;
      }
    }
    for (; t < trees_.size(); ++t) {
      const Lane l = lane(trees_[t]);
      for (std::size_t i = i0; i < i1; ++i) out[i] = out[i] + l(i);
    }
  }
  return {};
}

EffectsOnCells EffectsOnCells::of(std::span<const std::vector<std::uint32_t>> raws,
                                  std::span<const Tensor* const> tables, std::span<const FactoredTriple> triples,
                                  const MergedGrids& grids) {
  EffectsOnCells out;
  const auto pad = static_cast<std::uint32_t>(grids.size());
  const auto cells_of = [&](std::uint32_t raw) -> std::uint64_t {
    return raw < grids.size() ? grids.axes[raw].n_cells() : 0;
  };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    Table e;
    e.tensor = tables[t];
    e.n = static_cast<std::uint32_t>(raws[t].size());
    const auto& shape = e.tensor->shape();
    if (e.n > 3 || shape.size() != e.n) out.fast_ = false;
    if (e.tensor->dense() && e.tensor->dense()->size() != [&] {
          std::uint64_t c = 1;
          for (std::uint32_t x : shape) c *= x;
          return c;
        }())
      out.fast_ = false;
    std::uint64_t stride = 1;
    for (std::size_t p = 3; p-- > 0;) {
      if (p < e.n && p < shape.size()) {
        e.raw[p] = raws[t][p];
        // Cells are checked against the grids, so the table's extent must
        // be the grid's cell count.
        if (shape[p] != cells_of(e.raw[p])) out.fast_ = false;
        e.stride[p] = stride;
        stride *= shape[p];
      } else {
        e.raw[p] = pad;
        e.stride[p] = 0;
      }
    }
    out.tables_.push_back(e);
  }
  for (const FactoredTriple& t : triples) {
    Triple e;
    if (t.features.ids.size() != 3) {
      out.fast_ = false;
      continue;
    }
    for (std::size_t k = 0; k < 3; ++k) e.raw[k] = t.features.ids[k];
    for (const TripleBox& box : t.boxes) {
      Box b;
      for (std::size_t k = 0; k < 3; ++k) {
        if (box.low[k].size() < cells_of(e.raw[k]) || e.raw[k] >= grids.size()) out.fast_ = false;
        b.offset[k] = static_cast<std::uint32_t>(out.masks_.size());
        for (std::uint8_t m : box.low[k]) out.masks_.push_back(static_cast<std::uint8_t>((m != 0) << k));
      }
      b.octants = box.octants;
      e.boxes.push_back(b);
    }
    out.triples_.push_back(std::move(e));
  }
  return out;
}

namespace {

// For every point i in [i0, n): acc[i] += v(i) (with kAcc) and, for K > 0,
// K equal shares v(i) / K added to shares[i] one after the other. v / 1 is v
// and v / 2 is v x 0.5, bit for bit, so only thirds divide. One loop per
// kind reads each table value once.
template <bool kAcc, int K, class Value>
void add_terms(std::size_t i0, std::size_t n, const Value& v, double* acc, double* shares) {
  for (std::size_t i = i0; i < n; ++i) {
    const double x = v(i);
    if constexpr (kAcc) acc[i] = acc[i] + x;
    if constexpr (K == 1) {
      shares[i] += x;
    } else if constexpr (K == 2) {
      const double part = x * 0.5;
      shares[i] = (shares[i] + part) + part;
    } else if constexpr (K == 3) {
      const double part = x / 3.0;
      shares[i] = ((shares[i] + part) + part) + part;
    }
  }
}

// A dense table read at the points of a block: its three columns (the
// padding column for missing levels) and strides.
struct DenseRead {
  const std::uint16_t* c0;
  const std::uint16_t* c1;
  const std::uint16_t* c2;
  std::uint64_t s0, s1, s2;
  const double* data;
  double operator()(std::size_t i) const { return data[c0[i] * s0 + c1[i] * s1 + c2[i] * s2]; }
};

#if FQ_X86
// The lanes of one instruction set: kWidth points per step, their flat
// indices from three columns of cells in 32-bit lanes, and the float64
// operations on the gathered values. The gathers are the masked forms with
// every lane on: the plain ones start from an undefined register, which this
// compiler reports as a read of an uninitialized value.
struct Avx512Lanes {
  using Vec = __m512d;
  static constexpr std::size_t kWidth = 8;
  [[gnu::target("avx512f,avx512bw")]] static __m256i cells(const std::uint16_t* c) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  }
  [[gnu::target("avx512f,avx512bw")]] static Vec gather(const DenseRead& r, std::size_t i) {
    __m256i flat = _mm256_mullo_epi32(cells(r.c0 + i), _mm256_set1_epi32(static_cast<int>(r.s0)));
    flat = _mm256_add_epi32(flat, _mm256_mullo_epi32(cells(r.c1 + i), _mm256_set1_epi32(static_cast<int>(r.s1))));
    flat = _mm256_add_epi32(flat, _mm256_mullo_epi32(cells(r.c2 + i), _mm256_set1_epi32(static_cast<int>(r.s2))));
    return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF, flat, r.data, 8);
  }
  [[gnu::target("avx512f,avx512bw")]] static Vec load(const double* p) { return _mm512_loadu_pd(p); }
  [[gnu::target("avx512f,avx512bw")]] static void store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
  [[gnu::target("avx512f,avx512bw")]] static Vec add(Vec a, Vec b) { return _mm512_add_pd(a, b); }
  [[gnu::target("avx512f,avx512bw")]] static Vec half(Vec a) { return _mm512_mul_pd(a, _mm512_set1_pd(0.5)); }
  [[gnu::target("avx512f,avx512bw")]] static Vec third(Vec a) { return _mm512_div_pd(a, _mm512_set1_pd(3.0)); }
};

struct Avx2Lanes {
  using Vec = __m256d;
  static constexpr std::size_t kWidth = 4;
  [[gnu::target("avx2")]] static __m128i cells(const std::uint16_t* c) {
    return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
  }
  [[gnu::target("avx2")]] static Vec gather(const DenseRead& r, std::size_t i) {
    __m128i flat = _mm_mullo_epi32(cells(r.c0 + i), _mm_set1_epi32(static_cast<int>(r.s0)));
    flat = _mm_add_epi32(flat, _mm_mullo_epi32(cells(r.c1 + i), _mm_set1_epi32(static_cast<int>(r.s1))));
    flat = _mm_add_epi32(flat, _mm_mullo_epi32(cells(r.c2 + i), _mm_set1_epi32(static_cast<int>(r.s2))));
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), r.data, flat, all, 8);
  }
  [[gnu::target("avx2")]] static Vec load(const double* p) { return _mm256_loadu_pd(p); }
  [[gnu::target("avx2")]] static void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
  [[gnu::target("avx2")]] static Vec add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
  [[gnu::target("avx2")]] static Vec half(Vec a) { return _mm256_mul_pd(a, _mm256_set1_pd(0.5)); }
  [[gnu::target("avx2")]] static Vec third(Vec a) { return _mm256_div_pd(a, _mm256_set1_pd(3.0)); }
};

// The terms of a dense table whose flat indices fit 31 bits, kWidth points
// per step: the same float64 adds, halvings and divisions as the plain loop,
// lane by lane. The points past the last full step go through the plain
// loop. One body serves both instruction sets; a function compiles for one
// target only, so the macro stamps it out once per set.
#define FQ_ADD_DENSE_TERMS(NAME, TARGET, L)                                                                 \
  template <bool kAcc, int K>                                                                               \
  [[gnu::target(TARGET)]] void NAME(std::size_t n, const DenseRead& r, double* acc, double* shares) {       \
    std::size_t i = 0;                                                                                      \
    for (; i + L::kWidth <= n; i += L::kWidth) {                                                            \
      const L::Vec x = L::gather(r, i);                                                                     \
      if constexpr (kAcc) L::store(acc + i, L::add(L::load(acc + i), x));                                   \
      if constexpr (K > 0) {                                                                                \
        L::Vec part = x;                                                                                    \
        if constexpr (K == 2) part = L::half(x);                                                            \
        if constexpr (K == 3) part = L::third(x);                                                           \
        L::Vec sh = L::load(shares + i);                                                                    \
        for (int k = 0; k < K; ++k) sh = L::add(sh, part);                                                  \
        L::store(shares + i, sh);                                                                           \
      }                                                                                                     \
    }                                                                                                       \
    add_terms<kAcc, K>(i, n, r, acc, shares);                                                               \
  }

FQ_ADD_DENSE_TERMS(add_dense_terms_avx512, "avx512f,avx512bw", Avx512Lanes)
FQ_ADD_DENSE_TERMS(add_dense_terms_avx2, "avx2", Avx2Lanes)
#undef FQ_ADD_DENSE_TERMS
#endif

// The terms of one effect at every point; `dense` (when not null) is the
// effect as a dense table whose flat indices fit 31 bits, which the vector
// paths read.
template <bool kAcc, int K, class Value>
void add_kind(std::size_t n, const Value& v, const DenseRead* dense, Isa isa, double* acc, double* shares) {
#if FQ_X86
  if (dense != nullptr && isa >= Isa::Avx512) return add_dense_terms_avx512<kAcc, K>(n, *dense, acc, shares);
  if (dense != nullptr && isa >= Isa::Avx2) return add_dense_terms_avx2<kAcc, K>(n, *dense, acc, shares);
#else
  (void)dense;
  (void)isa;
#endif
  add_terms<kAcc, K>(0, n, v, acc, shares);
}

template <class Value>
void add_effect(std::size_t n, std::uint32_t k, const Value& v, const DenseRead* dense, Isa isa,
                std::span<double> acc, std::span<double> shares) {
  double* a = acc.empty() ? nullptr : acc.data();
  double* s = shares.empty() ? nullptr : shares.data();
  // An effect of no feature has no one to share with.
  if (s == nullptr || k == 0 || k > 3) {
    if (a != nullptr) add_kind<true, 0>(n, v, dense, isa, a, s);
    return;
  }
  if (a == nullptr) {
    if (k == 1) add_kind<false, 1>(n, v, dense, isa, a, s);
    if (k == 2) add_kind<false, 2>(n, v, dense, isa, a, s);
    if (k == 3) add_kind<false, 3>(n, v, dense, isa, a, s);
    return;
  }
  if (k == 1) add_kind<true, 1>(n, v, dense, isa, a, s);
  if (k == 2) add_kind<true, 2>(n, v, dense, isa, a, s);
  if (k == 3) add_kind<true, 3>(n, v, dense, isa, a, s);
}

}  // namespace

void EffectsOnCells::accumulate(const CellColumns& block, std::span<double> acc, std::span<double> shares,
                                Isa isa) const {
  isa = runnable(isa);
  // Each effect over the whole block before the next one: the points fall
  // anywhere in a table, so a table is read while it sits in cache rather
  // than once per chunk of points.
  const std::size_t n = block.n;
  for (const Table& t : tables_) {
    const std::uint16_t* c0 = block.col[t.raw[0]];
    const std::uint16_t* c1 = block.col[t.raw[1]];
    const std::uint16_t* c2 = block.col[t.raw[2]];
    if (const std::vector<double>* d = t.tensor->dense()) {
      const DenseRead read{c0, c1, c2, t.stride[0], t.stride[1], t.stride[2], d->data()};
      // Every flat index is below the table's size.
      const bool narrow = d->size() <= (std::uint64_t{1} << 31);
      add_effect(n, t.n, read, narrow ? &read : nullptr, isa, acc, shares);
    } else {
      const auto flat = [&](std::size_t i) { return c0[i] * t.stride[0] + c1[i] * t.stride[1] + c2[i] * t.stride[2]; };
      add_effect(n, t.n, [&](std::size_t i) { return t.tensor->value_at_flat(flat(i)); }, nullptr, isa, acc, shares);
    }
  }
  std::vector<double> v;
  for (const Triple& t : triples_) {
    v.assign(n, 0.0);
    const std::uint16_t* c0 = block.col[t.raw[0]];
    const std::uint16_t* c1 = block.col[t.raw[1]];
    const std::uint16_t* c2 = block.col[t.raw[2]];
    for (const Box& b : t.boxes) {
      const std::uint8_t* m0 = masks_.data() + b.offset[0];
      const std::uint8_t* m1 = masks_.data() + b.offset[1];
      const std::uint8_t* m2 = masks_.data() + b.offset[2];
      for (std::size_t i = 0; i < n; ++i) v[i] = v[i] + b.octants[m0[c0[i]] | m1[c1[i]] | m2[c2[i]]];
    }
    add_effect(n, 3, [&](std::size_t i) { return v[i]; }, nullptr, isa, acc, shares);
  }
}

}  // namespace fq::explain
