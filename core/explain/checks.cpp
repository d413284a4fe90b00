/*
 * Checks a table bank against the model it explains: reconstruction (the model equals the bank's
 * score at every check point), mass conservation (the model's weighted mean equals the bank's f0),
 * purity (every weighted slice mean of a table, and every centred box's captured mass, is zero),
 * variance sum (the model's weighted variance equals the sum of the effects' variances) and
 * three-way equality (model, bank score and f0 plus the Shapley values agree). The point checks
 * run over `CheckPoints` built on the union of the model's and the bank's features, block by block
 * through `for_each_column_block`, and always compare in point order. `check_bank` evaluates the
 * model and the bank once over those points into a `GateValues` and hands it to each comparison in
 * turn. `verify_raw_accumulation` can keep its model values, which a later `check_bank` copies
 * instead of recomputing.
 */
#include "core/explain/checks.h"

#include <algorithm>
#include <cmath>

#include "core/explain/check_points.h"
#include "core/explain/purify.h"
#include "core/format.h"

namespace fq::explain {

namespace {

// Both sides and their difference finite, and the difference within tol.
bool agrees(double a, double b, double tol) {
  // The test on d catches two finite sides whose difference overflows, e.g. 1e308 and -1e308; a
  // NaN on either side fails through isfinite as well as through the compare.
  const double d = a - b;
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(d) && std::fabs(d) <= tol;
}

void insert_all(std::vector<std::uint32_t>& into, std::span<const std::uint32_t> ids) {
  into.insert(into.end(), ids.begin(), ids.end());
}

// Ascending and without duplicates, as `CheckPoints::over` expects its feature ids.
void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Every raw feature the model splits on or any table or factored triple of the bank reads,
// ascending and unique; a split axis with no raw feature fails here.
Result<std::vector<std::uint32_t>> gate_features(const engine::Model& model, const TableBank& bank) {
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, model_features(model));
  for (const EffectTable& t : bank.tables) insert_all(feats, t.features.ids);
  for (const FactoredTriple& t : bank.factored) insert_all(feats, t.features.ids);
  sort_unique(feats);
  return feats;
}

// Fault texts handed to `weighted_slice_means`, so its errors name the purity check.
constexpr SliceTexts kPurityTexts{"purity position escaped coord", "purity cell escaped axis weights",
                                  "purity coord out of range"};

// Points are visited in blocks of up to 2^16; visit(j0, block) sees points j0 .. j0 + block.n - 1.
template <class Visit>
Status for_each_point_block(const CheckPoints& points, std::size_t n_raw, Visit&& visit) {
  return for_each_column_block(
      points.count, n_raw, points.features, [&](std::uint64_t j, std::span<std::uint32_t> x) { points.fill(j, x); },
      visit);
}

// One pointer per feature, in the order of feats, so w[k] belongs to points.features[k]; the first
// failing lookup ends the call with its error.
Result<std::vector<const std::vector<double>*>> weights_of_features(const WeightCache& weights,
                                                                    std::span<const std::uint32_t> feats) {
  std::vector<const std::vector<double>*> w;
  for (std::uint32_t raw : feats) {
    FQ_ASSIGN_OR_RETURN(const std::vector<double>* wr, weights.of(raw));
    w.push_back(wr);
  }
  return w;
}

// The bank read on blocks of points: effect by effect when every table's
// axes are its features and fit the grids, else through the bank's own
// queries, which report the fault.
struct BankOnCells {
  EffectsOnCells effects;
  bool fast = false;
};

// The fast reading needs three things: each table's axes name exactly its features in the same
// order, `EffectsOnCells` accepts every shape and mask, and the bank was built over as many raw
// features as the grids hold.
BankOnCells bank_on_cells(const TableBank& bank, const MergedGrids& grids) {
  std::vector<std::vector<std::uint32_t>> raws;
  std::vector<const Tensor*> tensors;
  // The Shapley split follows each table's features, so the axes must be
  // exactly those.
  bool plain = true;
  for (const EffectTable& t : bank.tables) {
    std::vector<std::uint32_t> r;
    for (const AxisId& a : t.axes) r.push_back(a.raw);
    // A table over features {2, 5} whose axes run (5, 2) clears plain, and the bank's own queries
    // are used instead.
    plain = plain && r == t.features.ids;
    raws.push_back(std::move(r));
    tensors.push_back(&t.values);
  }
  // The effects are built even when plain is false; fast alone says whether they may be read.
  BankOnCells out{EffectsOnCells::of(raws, tensors, bank.factored, grids), false};
  out.fast = plain && out.effects.fast() && bank.grids.size() == grids.size();
  return out;
}

// The model and the bank score at every gate point and, when asked for and
// the bank is read effect by effect, f0 plus the Shapley values.
struct GateValues {
  std::vector<double> model;
  std::vector<double> bank;
  std::vector<double> shap_sum;
};

// Read effect by effect, the Shapley shares are the score's terms split and
// cannot fail, so they are summed in the same pass over the tables; the
// bank's own `shap`, which can, waits for the three-way check.
Result<GateValues> evaluate_gate(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                                 const CheckPoints& points, const ModelPointValues* known, bool with_shares) {
  // Values kept by an earlier pass are copied only when they were kept for the same feature list
  // and the same point count.
  const bool reuse = known && known->features == points.features && known->values.size() == points.count;
  FQ_ASSIGN_OR_RETURN(const ModelOnCells on_cells, ModelOnCells::build(model, grids));
  const BankOnCells on_bank = bank_on_cells(bank, grids);
  GateValues out;
  out.model.resize(points.count);
  out.bank.resize(points.count);
  // Left empty otherwise, which tells `compare_three_way` to compute the shares itself.
  if (with_shares && on_bank.fast) out.shap_sum.resize(points.count);
  FQ_TRY(for_each_point_block(points, grids.size(), [&](std::uint64_t j0, const CellColumns& block) -> Status {
    const std::size_t n = block.n;
    // Each block touches only its own slice of the whole-count vectors, as `for_each_column_block`
    // requires of visit.
    const auto at = [&](std::vector<double>& v) { return std::span<double>(v).subspan(j0, n); };
    if (reuse) {
      std::copy_n(known->values.begin() + static_cast<std::ptrdiff_t>(j0), n,
                  out.model.begin() + static_cast<std::ptrdiff_t>(j0));
    } else {
      FQ_TRY(on_cells.values(block, at(out.model)));
    }
    std::span<double> score = at(out.bank);
    if (on_bank.fast) {
      // Both sums start at f0 and `accumulate` adds each effect in list order, so shap_sum[j] is
      // f0 plus the Shapley values of point j.
      std::fill(score.begin(), score.end(), bank.f0);
      std::span<double> shares;
      if (!out.shap_sum.empty()) {
        shares = at(out.shap_sum);
        std::fill(shares.begin(), shares.end(), bank.f0);
      }
      on_bank.effects.accumulate(block, score, shares);
      return {};
    }
    // Slow path: the bank's score per point; its first failure ends the block and so the check.
    std::vector<std::uint32_t> x;
    for (std::size_t i = 0; i < n; ++i) {
      block.point(i, x);
      FQ_ASSIGN_OR_RETURN(score[i], bank.score(x));
    }
    return {};
  }));
  return out;
}

// Fails at the first point where the model and the bank's score differ by more than tau or are not
// finite.
Status compare_reconstruction(const GateValues& g, double tau) {
  for (std::size_t j = 0; j < g.model.size(); ++j)
    if (!agrees(g.model[j], g.bank[j], tau)) return fail(CoreError::invariant(Invariant::Reconstruction));
  return {};
}

// The bank's fallible Shapley queries run only here, in the last check, so
// a fault in them cannot stop an earlier one.
Status compare_three_way(const TableBank& bank, const MergedGrids& grids, const CheckPoints& points,
                         const GateValues& g, double tau) {
  // Both vectors must cover every point before they are indexed by j.
  if (g.model.size() != points.count || g.bank.size() != points.count)
    return fail(CoreError::internal("odometer index escaped buffer"));
  const auto compare = [&](std::size_t j, double shap_sum) {
    return agrees(g.model[j], g.bank[j], tau) && agrees(g.bank[j], shap_sum, tau);
  };
  // Shares summed during the gate pass are used as they are; otherwise they are computed here,
  // block by block.
  if (g.shap_sum.size() == points.count) {
    for (std::size_t j = 0; j < points.count; ++j)
      if (!compare(j, g.shap_sum[j])) return fail(CoreError::invariant(Invariant::ThreeWayEqual));
    return {};
  }
  const BankOnCells on_bank = bank_on_cells(bank, grids);
  return for_each_point_block(points, grids.size(), [&](std::uint64_t j0, const CellColumns& block) -> Status {
    const std::size_t n = block.n;
    // Starts at f0, so each entry ends as f0 plus the point's Shapley values.
    std::vector<double> shares(n, bank.f0);
    std::vector<std::uint32_t> x;
    if (on_bank.fast) {
      on_bank.effects.accumulate(block, {}, std::span<double>(shares.data(), n));
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        block.point(i, x);
        FQ_ASSIGN_OR_RETURN(const std::vector<double> phi, bank.shap(x));
        for (double v : phi) shares[i] += v;
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!compare(static_cast<std::size_t>(j0) + i, shares[i]))
        return fail(CoreError::invariant(Invariant::ThreeWayEqual));
    return {};
  });
}

// `gate`, when given, holds the model's values at every point of `points`.
Status variance_sum(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                    const WeightCache& weights, const CheckPoints& points, const GateValues* gate) {
  // s is the sum of the variances the bank records for its tables and triples.
  const double tau = tolerance(model.trees.size());
  double s = 0.0;
  for (const EffectTable& t : bank.tables) s += t.variance;
  for (const FactoredTriple& t : bank.factored) s += t.variance;
  FQ_ASSIGN_OR_RETURN(const ModelOnCells on_cells, ModelOnCells::build(model, grids));
  FQ_ASSIGN_OR_RETURN(const auto w, weights_of_features(weights, points.features));
  // The blocks evaluate their points in parallel; the sums are then taken
  // in point order, whatever the number of threads.
  std::vector<double> f;
  // One value per point when every point is visited; otherwise exactly 2^20 sampled points.
  FQ_TRY(guard_alloc("variance check values", [&] { f.resize(points.exhaustive ? points.count : kMaxCheckPoints); }));

  if (points.exhaustive) {
    std::vector<double> joint;
    FQ_TRY(guard_alloc("variance check weights", [&] { joint.resize(points.count); }));
    // The gate's model values are indexed by point, so they must cover every point.
    if (gate && gate->model.size() < points.count)
      return fail(CoreError::internal("odometer index escaped buffer"));
    FQ_TRY(for_each_point_block(points, grids.size(), [&](std::uint64_t j0, const CellColumns& block) -> Status {
      const std::span<double> fb = std::span<double>(f).subspan(j0, block.n);
      if (gate) {
        std::copy_n(gate->model.begin() + static_cast<std::ptrdiff_t>(j0), block.n, fb.begin());
      } else {
        FQ_TRY(on_cells.values(block, fb));
      }
      // A point's weight is the product of its check features' cell weights; every other feature
      // sits in cell 0 and adds no factor. Cells 3 and 1 with weights 0.5 and 0.2 give 0.1.
      for (std::size_t i = 0; i < block.n; ++i) {
        double p = 1.0;
        for (std::size_t k = 0; k < points.features.size(); ++k) {
          const std::uint32_t c = block.col[points.features[k]][i];
          // A cell past the feature's weight list would be read out of bounds.
          if (c >= w[k]->size()) return fail(CoreError::internal("variance cell escaped axis weights"));
          p = p * (*w[k])[c];
        }
        joint[j0 + i] = p;
      }
      return {};
    }));
    // Summed in one loop in point order, so the totals are the same whatever the number of
    // threads.
    double q = 0.0;
    double r = 0.0;
    double v = 0.0;
    for (std::size_t j = 0; j < points.count; ++j) {
      q += joint[j];
      r += joint[j] * f[j];
      v += joint[j] * (f[j] * f[j]);
    }
    // q divides the moments below; zero, negative or non-finite total weight would make them
    // meaningless.
    if (!(q > 0.0 && std::isfinite(q)))
      return fail(CoreError::internal("variance check accumulated non-positive total weight"));
    // Weighted E[f^2] minus E[f]^2. With q = 2, r = 2 and v = 4: 4 / 2 - (2 / 2)^2 = 1.
    const double variance = v / q - (r / q) * (r / q);
    if (!agrees(variance, s, 16.0 * tau)) return fail(CoreError::invariant(Invariant::VarianceSum));
    return {};
  }

  // Sampled from the reference measure by inverting each feature's
  // cumulative weights.
  std::vector<CellSampler> samplers;
  // One sampler per check feature, in the order of points.features; a feature whose total weight
  // is not positive and finite cannot be drawn from.
  for (const std::vector<double>* wk : w) {
    std::vector<double> cum = cumulative_weights(*wk);
    if (cum.empty() || !(cum.back() > 0.0 && std::isfinite(cum.back())))
      return fail(CoreError::internal("variance sampler: axis has non-positive total weight"));
    samplers.emplace_back(std::move(cum));
  }
  // Feature k's cell depends only on (j, k), so the same points are drawn on every run; the other
  // entries of x stay at the zero `for_each_column_block` starts them with.
  const auto draw = [&](std::uint64_t j, std::span<std::uint32_t> x) {
    for (std::size_t k = 0; k < points.features.size(); ++k) x[points.features[k]] = samplers[k].cell(point_hash(j, k));
  };
  // The 2^20 draws fill f block by block, each block writing only its own slice.
  FQ_TRY(for_each_column_block(kMaxCheckPoints, grids.size(), points.features, draw,
                               [&](std::uint64_t j0, const CellColumns& block) -> Status {
    return on_cells.values(block, std::span<double>(f).subspan(j0, block.n));
  }));
  double sum = 0.0;
  double sum_sq = 0.0;
  for (const double fj : f) {
    sum += fj;
    sum_sq += fj * fj;
  }
  // Every sample counts the same, so the mean divides by the sample count 2^20 exactly.
  const double mean = sum * 0x1p-20;
  const double variance = sum_sq * 0x1p-20 - mean * mean;
  // The relative term allows for sampling error: variance 1.0 against s = 0.98 gives a tolerance
  // of about 0.099 plus 16 tau, and passes.
  const double tol = 16.0 * tau + 0.05 * (std::fabs(variance) + std::fabs(s));
  if (!agrees(variance, s, tol)) return fail(CoreError::invariant(Invariant::VarianceSum));
  return {};
}

}  // namespace

// The tree count, clamped to at least 1, times four float epsilons (2^-23): 100 trees give about
// 4.77e-5.
double tolerance(std::size_t n_trees) {
  return static_cast<double>(std::max<std::size_t>(n_trees, 1)) * 4.0 * 1.1920928955078125e-07;
}

// Raw features read by any split of any tree, ascending and unique; a split axis without a raw
// feature fails.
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

// Checks that intercept plus the raw tables and the triples equals the model at every check point
// over the union of their features. With keep, the model's values at those points are stored for
// `check_bank` to reuse.
Status verify_raw_accumulation(const engine::Model& model, const MergedGrids& grids, const RawMap& raw,
                               double intercept, std::span<const FactoredTriple> triples, ModelPointValues* keep) {
  const double tau = tolerance(model.trees.size());
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, model_features(model));
  for (const auto& [fs, t] : raw) insert_all(feats, fs.ids);
  for (const FactoredTriple& t : triples) insert_all(feats, t.features.ids);
  sort_unique(feats);
  FQ_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::over(std::move(feats), grids));
  FQ_ASSIGN_OR_RETURN(const ModelOnCells on_cells, ModelOnCells::build(model, grids));
  std::vector<std::vector<std::uint32_t>> raws;
  std::vector<const Tensor*> tensors;
  for (const auto& [fs, t] : raw) {
    raws.push_back(fs.ids);
    tensors.push_back(&t.tensor);
  }
  const EffectsOnCells effects = EffectsOnCells::of(raws, tensors, triples, grids);
  // Sized for every point up front, so each block can write its own slice in parallel.
  if (keep) {
    keep->features = points.features;
    keep->values.assign(points.count, 0.0);
  }
  return for_each_point_block(points, grids.size(), [&](std::uint64_t j0, const CellColumns& block) -> Status {
    const std::size_t n = block.n;
    std::vector<double> f(n);
    std::vector<double> acc(n);
    std::vector<std::uint32_t> x;
    std::vector<std::uint32_t> coord;
    FQ_TRY(on_cells.values(block, std::span<double>(f.data(), n)));
    if (keep) std::copy_n(f.begin(), n, keep->values.begin() + static_cast<std::ptrdiff_t>(j0));
    std::fill_n(acc.begin(), n, intercept);
    // Slow path: each table is looked up at its features' cells and each triple evaluated, adding
    // in the same list order as the fast path.
    if (effects.fast()) {
      effects.accumulate(block, std::span<double>(acc.data(), n), {});
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        block.point(i, x);
        for (const auto& [fs, t] : raw) {
          coord.clear();
          for (std::uint32_t r : fs.ids) {
            if (r >= x.size()) return fail(CoreError::internal("raw checkpoint x_cells missing raw"));
            coord.push_back(x[r]);
          }
          // An empty result means the coordinates lie outside the tensor's shape.
          const auto v = t.tensor.at(coord);
          if (!v) return fail(CoreError::internal("raw checkpoint coord out of range"));
          acc[i] = acc[i] + *v;
        }
        for (const FactoredTriple& t : triples) {
          FQ_ASSIGN_OR_RETURN(const double v, t.eval(x));
          acc[i] = acc[i] + v;
        }
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!agrees(f[i], acc[i], tau))
        return fail(CoreError::internal("raw accumulation does not reconstruct the ensemble"));
    return {};
  });
}

// The grids are rebuilt from the model, so the points and both evaluations use the model's own
// merged cells.
Status check_reconstruction(const engine::Model& model, const TableBank& bank) {
  FQ_ASSIGN_OR_RETURN(const MergedGrids grids, MergedGrids::from_model(model));
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, gate_features(model, bank));
  FQ_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::over(std::move(feats), grids));
  FQ_ASSIGN_OR_RETURN(const GateValues gate, evaluate_gate(model, bank, grids, points, nullptr, false));
  return compare_reconstruction(gate, tolerance(model.trees.size()));
}

// The model's mean under the product of the per-feature weights, computed in closed form per tree
// and per correction table rather than over points, must equal the bank's f0.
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
    // A tree has at most three levels, so leaf indices stay within 0..7.
    if (depth > 3) return fail(CoreError::internal("mass: oblivious leaf index escaped 0..8"));
    // The side masses multiply as independent only when every level reads
    // its own feature: one cell tuple of the tree's features per leaf path.
    FQ_ASSIGN_OR_RETURN(const FeatureSet support, tree_features(model, st.tree));
    // The side masses multiply as independent masses only if the tree has at least as many
    // distinct features as levels.
    if (support.order() < depth) return fail(CoreError::internal("mass tuple shorter than support"));
    for (std::size_t l = 0; l < depth; ++l) {
      const engine::Split& s = st.tree.splits[l];
      FQ_ASSIGN_OR_RETURN(const std::uint32_t raw, raw_of_axis(model, s.axis));
      FQ_ASSIGN_OR_RETURN(const std::vector<double>* w, weights.of(raw));
      FQ_ASSIGN_OR_RETURN(const MergedAxis* a, grids.axis(raw));
      if (w->size() != a->n_cells()) return fail(CoreError::internal("mass cell escaped axis weights"));
      // Each cell's whole weight goes to the side its representative model bin takes at this
      // split.
      for (std::uint32_t c = 0; c < w->size(); ++c) {
        FQ_ASSIGN_OR_RETURN(const std::uint8_t bin, a->rep_model_bin(c));
        (s.goes_low(bin) ? low[l] : high[l]) += (*w)[c];
      }
    }
    // Bit l of the leaf index set means the low side at level l: leaf 5 (binary 101) of a
    // depth-three tree has mass low[0] x high[1] x low[2].
    for (unsigned leaf = 0; leaf < (1u << depth); ++leaf) {
      double mass = 1.0;
      for (std::size_t l = 0; l < depth; ++l) mass = mass * (((leaf >> l) & 1) ? low[l] : high[l]);
      mean += mass * static_cast<double>(st.tree.leaves[leaf]) * static_cast<double>(st.alpha);
    }
  }
  // Each correction cell adds its value times the product of the weights of its axes' raw features
  // at its coordinates.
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
  // The same tolerance as the point checks, on a single number.
  if (!agrees(mean, bank.f0, tau)) return fail(CoreError::invariant(Invariant::MassConservation));
  return {};
}

// Every table's weighted mean along each axis, for every slice, and every factored box's mass
// captured by centring must be zero within tau.
Status check_purity(const TableBank& bank, const WeightCache& weights, double tau) {
  for (const EffectTable& t : bank.tables) {
    const auto& shape = t.values.shape();
    if (t.features.ids.size() != shape.size()) return fail(CoreError::internal("purity axis escaped support"));
    for (std::size_t p = 0; p < shape.size(); ++p) {
      FQ_ASSIGN_OR_RETURN(const std::vector<double>* w, weights.of(t.features.ids[p]));
      FQ_ASSIGN_OR_RETURN(const std::vector<double> sums, weighted_slice_means(t.values, p, *w, kPurityTexts));
      for (double s : sums)
        if (!agrees(s, 0.0, tau)) return fail(CoreError::invariant(Invariant::Decomposability));
    }
  }
  for (const FactoredTriple& t : bank.factored) {
    FQ_ASSIGN_OR_RETURN(const auto w, t.feature_weights(weights));
    for (const TripleBox& box : t.boxes) {
      FQ_ASSIGN_OR_RETURN(const SideMasses sides, side_weights(box, w));
      // Centred on a copy, so the bank's box stays as it is.
      std::array<double, 8> copy = box.octants;
      const Captured captured = center_box_capturing(copy, sides);
      for (const auto& per_feature : captured)
        for (double m : per_feature)
          if (!agrees(m, 0.0, tau)) return fail(CoreError::invariant(Invariant::Decomposability));
    }
  }
  return {};
}

// Builds its own points over the given grids and evaluates the model on them.
Status check_variance_sum(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                          const WeightCache& weights) {
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, gate_features(model, bank));
  FQ_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::over(std::move(feats), grids));
  return variance_sum(model, bank, grids, weights, points, nullptr);
}

// Asks for the shares in the gate pass, so the bank's `shap` is queried only when the fast reading
// does not apply.
Status check_three_way_equal(const engine::Model& model, const TableBank& bank, const MergedGrids& grids) {
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, gate_features(model, bank));
  FQ_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::over(std::move(feats), grids));
  FQ_ASSIGN_OR_RETURN(const GateValues gate, evaluate_gate(model, bank, grids, points, nullptr, true));
  return compare_three_way(bank, grids, points, gate, tolerance(model.trees.size()));
}

// The points and both point evaluations use grids rebuilt from the model; mass conservation and
// the variance check also take the caller's grids and weights.
Status check_bank(const engine::Model& model, const TableBank& bank, const MergedGrids& grids,
                  const WeightCache& weights, const ModelPointValues* known) {
  // The point checks share one evaluation of the model and the bank over
  // the gate points; each comparison still runs in its place in the order.
  const double tau = tolerance(model.trees.size());
  FQ_ASSIGN_OR_RETURN(const MergedGrids rebuilt, MergedGrids::from_model(model));
  FQ_ASSIGN_OR_RETURN(std::vector<std::uint32_t> feats, gate_features(model, bank));
  FQ_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::over(std::move(feats), rebuilt));
  // Model values kept by `verify_raw_accumulation` are copied when they match these points.
  FQ_ASSIGN_OR_RETURN(const GateValues gate, evaluate_gate(model, bank, rebuilt, points, known, true));
  FQ_TRY(compare_reconstruction(gate, tau));
  FQ_TRY(check_mass_conservation(model, bank, grids, weights));
  FQ_TRY(check_purity(bank, weights, tau));
  // Passing the gate lets the exhaustive variance check reuse the model's values instead of
  // evaluating the model again.
  FQ_TRY(variance_sum(model, bank, grids, weights, points, &gate));
  FQ_TRY(compare_three_way(bank, rebuilt, points, gate, tau));
  return {};
}

}  // namespace fq::explain
