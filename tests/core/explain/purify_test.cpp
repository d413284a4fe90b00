/*
 * Tests purification, which centres the raw effect tables summed from the trees. Each table's
 * weighted mean along each of its features is removed and pushed into the table of the remaining
 * features, and from one-feature tables into the intercept. Small hand-worked models check the
 * values, the kept sparseness, the refused mode and each table's variance. A plain reference
 * pipeline redoes accumulation and purification cell by cell through Tensor's at and set. Its
 * results must match accumulate and purify bit for bit on models whose leaves expose the order of
 * floating-point addition. Finally, fill_support is checked to count reference rows per merged
 * cell.
 */
#include "core/explain/purify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "core/explain/accumulate.h"
#include "core/explain/weights.h"
#include "tests/core/explain/model_fixture.h"

namespace fq::explain {
namespace {

using testing::add_tree;
using testing::empty_model;
using testing::random_model;
using testing::random_reference;
using testing::reference_of;

// Returns the dense values of the table whose feature set is exactly fs. On a miss the test fails,
// and the empty result also fails any later size check.
std::vector<double> values_of(const TableBank& bank, const FeatureSet& fs) {
  for (const EffectTable& t : bank.tables)
    if (t.features == fs) return t.values.dense_values().value();
  ADD_FAILURE() << "no table " << debug_form(fs);
  return {};
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

TEST(Purify, OneFeatureTableLosesItsWeightedMeanToTheIntercept) {
  // Two trees cut feature 0 at the same border with opposite missing
  // directions, giving cells (missing, low, high) the values 1, 2, 4.
  engine::Model m = empty_model({4}, 0.5f);
  // Border 1 is cut index 0, so cell 1 is bin 1 and cell 2 is bins 2-3. A cell that goes low takes
  // leaf 1 and one that goes high takes leaf 0; the missing cell follows missing_left.
  add_tree(m, {{0, 1, false}}, {1, 2});  // missing high: [1, 2, 1]
  add_tree(m, {{0, 1, true}}, {3, 0});   // missing low:  [0, 0, 3]
  const MergedGrids grids = MergedGrids::from_model(m).value();
  Accumulated acc = accumulate(m, grids, ExplainBudget{}).value();
  EXPECT_EQ(acc.raw.at(FeatureSet{{0}}).tensor.dense_values().value(), (std::vector<double>{1, 2, 4}));
  // The weighted mean is 0.2*1 + 0.3*2 + 0.5*4 = 2.8. It moves to the intercept and leaves 1-2.8,
  // 2-2.8 and 4-2.8.
  WeightCache w{{{0.2, 0.3, 0.5}}, RefMeasure::uniform()};
  const TableBank bank = purify(std::move(acc.raw), acc.intercept, w, grids, PurifyMode::SinglePass).value();
  expect_near_all(values_of(bank, FeatureSet{{0}}), {-1.8, -0.8, 1.2});
  EXPECT_NEAR(bank.f0, 0.5 + 2.8, 1e-12);
  // Variance: E[v^2] under w, the mean being 0 now.
  EXPECT_NEAR(bank.tables[0].variance, 0.2 * 1.8 * 1.8 + 0.3 * 0.8 * 0.8 + 0.5 * 1.2 * 1.2, 1e-12);
}

TEST(Purify, TwoFeatureWorkedExample) {
  const engine::Model m = empty_model({2, 2});  // no cuts: cells (missing, present)
  const MergedGrids grids = MergedGrids::from_model(m).value();
  RawMap raw;
  RawTable* t = ensure_dense_table(raw, FeatureSet{{0, 1}}, grids).value();
  ASSERT_TRUE(t->tensor.set(std::vector<std::uint32_t>{1, 1}, 4.0).has_value());
  // Centring along feature 0 gives means 0 and 2 for feature 1's cells, and these go to {1}.
  // Centring along feature 1 then gives -1.5 and 1.5 for feature 0's cells, which go to {0}.
  // Finally {1} = [0, 2] loses 0.75*2 = 1.5 to f0, while {0} already has mean zero.
  WeightCache w{{{0.5, 0.5}, {0.25, 0.75}}, RefMeasure::uniform()};
  const TableBank bank = purify(std::move(raw), 0.0, w, grids, PurifyMode::SinglePass).value();
  EXPECT_NEAR(bank.f0, 1.5, 1e-12);
  ASSERT_EQ(bank.tables.size(), 3u);  // {0}, {0, 1}, {1} in feature-set order
  EXPECT_EQ(bank.tables[0].features, FeatureSet{{0}});
  EXPECT_EQ(bank.tables[1].features, (FeatureSet{{0, 1}}));
  EXPECT_EQ(bank.tables[2].features, FeatureSet{{1}});
  expect_near_all(values_of(bank, FeatureSet{{0, 1}}), {1.5, -0.5, -1.5, 0.5});
  expect_near_all(values_of(bank, FeatureSet{{0}}), {-1.5, 1.5});
  expect_near_all(values_of(bank, FeatureSet{{1}}), {-1.5, 0.5});
  // Every cell reproduces the raw table.
  for (std::uint32_t a = 0; a < 2; ++a)
    for (std::uint32_t b = 0; b < 2; ++b) {
      const std::uint32_t x[2] = {a, b};
      // At each cell, f0 plus the three tables must restore the raw value: 4 at (1,1) and 0
      // elsewhere.
      EXPECT_NEAR(bank.score(x).value(), (a == 1 && b == 1) ? 4.0 : 0.0, 1e-12);
    }
}

TEST(Purify, SparseTablesStayCentredAndSparse) {
  const engine::Model m = empty_model({5, 5});
  const MergedGrids grids = MergedGrids::from_model(m).value();
  RawMap raw;
  std::vector<std::uint64_t> ext{2, 2};
  // The numbers match the worked example, since no cuts means 2 cells per feature. This time the
  // raw table is sparse, and the purified table must stay sparse even though all four centred
  // cells are non-zero.
  raw.emplace(FeatureSet{{0, 1}}, RawTable{Tensor::try_sparse_zeros(ext).value(),
                                           {grids.axis_id(0).value(), grids.axis_id(1).value()}});
  ASSERT_TRUE(raw.begin()->second.tensor.set(std::vector<std::uint32_t>{1, 1}, 4.0).has_value());
  WeightCache w{{{0.5, 0.5}, {0.25, 0.75}}, RefMeasure::uniform()};
  const TableBank bank = purify(std::move(raw), 0.0, w, grids, PurifyMode::SinglePass).value();
  ASSERT_TRUE(bank.tables[1].values.is_sparse());
  expect_near_all(values_of(bank, FeatureSet{{0, 1}}), {1.5, -0.5, -1.5, 0.5});
  EXPECT_NEAR(bank.f0, 1.5, 1e-12);
}

TEST(Purify, RefusesEveryModeButSinglePass) {
  const engine::Model m = empty_model({4});
  const MergedGrids grids = MergedGrids::from_model(m).value();
  RawMap raw;
  ASSERT_TRUE(ensure_dense_table(raw, FeatureSet{{0}}, grids).has_value());
  const WeightCache w{{{0.25, 0.25, 0.5}}, RefMeasure::uniform()};
  // A mode cast from 1 is not SinglePass, so it must be refused with this exact message.
  const auto r = purify(std::move(raw), 0.0, w, grids, static_cast<PurifyMode>(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "invalid config: v1 purify is SinglePass only (product/uniform w)");
}

// ---- A plain walk of accumulation and purification, step by step as the
// algorithm reads: every tree added to its table one cell at a time, every
// table centred one cell at a time through `at` and `set`. The optimised
// code must give the same bits.

std::vector<std::uint32_t> coord_of(std::uint64_t flat, const std::vector<std::uint32_t>& shape) {
  // This is a row-major decode in which the last axis varies fastest. In shape {2,3}, flat 5
  // becomes {1,2}.
  std::vector<std::uint32_t> c(shape.size());
  for (std::size_t p = shape.size(); p-- > 0;) {
    c[p] = static_cast<std::uint32_t>(flat % shape[p]);
    flat /= shape[p];
  }
  return c;
}

// An empty shape gives 1, the single cell of a scalar.
std::uint64_t cells_of(const std::vector<std::uint32_t>& shape) {
  std::uint64_t n = 1;
  for (std::uint32_t e : shape) n *= e;
  return n;
}

std::vector<std::uint32_t> merged_shape(const MergedGrids& g, const FeatureSet& fs) {
  std::vector<std::uint32_t> shape;
  // Each merged axis has the missing cell plus one more cell than it has cuts.
  for (std::uint32_t raw : fs.ids) shape.push_back(static_cast<std::uint32_t>(g.axes[raw].cut_indices.size() + 2));
  return shape;
}

// The lowest model bin of a merged cell, from the cuts.
std::uint32_t rep_bin(const MergedAxis& a, std::uint32_t cell) {
  // Cut index i ends a cell at model bin i+1, so cell k from 2 on starts at bin
  // cut_indices[k-2]+2. For example, cut index 2 gives a start at bin 4.
  return cell <= 1 ? cell : static_cast<std::uint32_t>(a.cut_indices[cell - 2] + 2);
}

void add_to_cell(Tensor& t, const std::vector<std::uint32_t>& c, double v) {
  ASSERT_TRUE(t.set(c, t.at(c).value() + v).has_value());
}

struct PlainBank {
  std::map<FeatureSet, Tensor> tables;
  std::map<FeatureSet, double> variance;
  double f0 = 0.0;
};

// Tables holding at most max_dense_cells cells are dense and larger ones are sparse, so sparseness
// can be compared too. Each tree is evaluated at the representative bin of every cell of its
// feature set, and leaf times alpha is added in double, in tree order.
PlainBank plain_accumulate(const engine::Model& m, const MergedGrids& g, std::uint64_t max_dense_cells) {
  PlainBank out;
  out.f0 = static_cast<double>(m.f0);
  for (const engine::ScaledTree& st : m.trees) {
    FeatureSet fs;
    // A feature set is the sorted list of raw ids, so trees that split the same features in any
    // order share one table. pos finds the split's feature in that sorted order.
    for (const engine::Split& s : st.tree.splits) fs.ids.push_back(m.provenance[s.axis].raw);
    std::sort(fs.ids.begin(), fs.ids.end());
    const std::vector<std::uint32_t> shape = merged_shape(g, fs);
    if (!out.tables.contains(fs))
      out.tables.emplace(fs, cells_of(shape) <= max_dense_cells ? Tensor::try_zeros(std::span(shape)).value()
                                                                  : Tensor::try_sparse_zeros(std::span(shape)).value());
    Tensor& t = out.tables.at(fs);
    for (std::uint64_t flat = 0; flat < cells_of(shape); ++flat) {
      const std::vector<std::uint32_t> c = coord_of(flat, shape);
      unsigned leaf = 0;
      for (std::size_t l = 0; l < st.tree.splits.size(); ++l) {
        const engine::Split& s = st.tree.splits[l];
        const std::uint32_t raw = m.provenance[s.axis].raw;
        const std::size_t pos = std::find(fs.ids.begin(), fs.ids.end(), raw) - fs.ids.begin();
        const std::uint32_t bin = rep_bin(g.axes[raw], c[pos]);
        // Bin 0 is missing and follows missing_left. Split l sets bit l of the leaf index when the
        // row goes low.
        const bool low = bin == 0 ? s.missing_left : bin <= s.bin_le;
        leaf |= static_cast<unsigned>(low) << l;
      }
      add_to_cell(t, c, static_cast<double>(st.tree.leaves[leaf]) * static_cast<double>(st.alpha));
    }
  }
  return out;
}

void plain_purify(PlainBank& b, const MergedGrids& g, const WeightCache& w) {
  // Highest order goes first, so the means pushed down into lower tables arrive before those
  // tables are centred. Sets of the current order are listed up front because centring adds
  // entries to the map.
  for (std::size_t order = 3; order >= 1; --order) {
    std::vector<FeatureSet> sets;
    for (const auto& [fs, t] : b.tables)
      if (fs.order() == order) sets.push_back(fs);
    for (const FeatureSet& fs : sets) {
      // Features are centred one position at a time, and each pass works on the table as the
      // previous pass left it.
      for (std::size_t p = 0; p < order; ++p) {
        Tensor& t = b.tables.at(fs);
        const std::vector<std::uint32_t> shape = t.shape();
        FeatureSet target;
        std::vector<std::uint32_t> other;
        for (std::size_t q = 0; q < order; ++q)
          if (q != p) {
            target.ids.push_back(fs.ids[q]);
            other.push_back(shape[q]);
          }
        // This is the row-major flat index over the axes other than p, in the same order as
        // coord_of applied to other.
        const auto without_p = [&](const std::vector<std::uint32_t>& c) {
          std::uint64_t i = 0;
          for (std::size_t q = 0; q < order; ++q)
            if (q != p) i = i * shape[q] + c[q];
          return i;
        };
        std::vector<double> mean(cells_of(other), 0.0);
        for (std::uint64_t flat = 0; flat < cells_of(shape); ++flat) {
          const std::vector<std::uint32_t> c = coord_of(flat, shape);
          // mean holds, for each coordinate of the other axes, the sum along axis p weighted by
          // the centred feature's cell weights.
          mean[without_p(c)] += w.w[fs.ids[p]][c[p]] * t.at(c).value();
        }
        for (std::uint64_t flat = 0; flat < cells_of(shape); ++flat) {
          const std::vector<std::uint32_t> c = coord_of(flat, shape);
          ASSERT_TRUE(t.set(c, t.at(c).value() - mean[without_p(c)]).has_value());
        }
        // A one-feature table's mean has a single cell, and it goes to the intercept instead of to
        // a table.
        if (order == 1) {
          b.f0 += mean[0];
          continue;
        }
        if (!b.tables.contains(target))
          b.tables.emplace(target, Tensor::try_zeros(std::span<const std::uint32_t>(merged_shape(g, target))).value());
        Tensor& dst = b.tables.at(target);
        for (std::uint64_t flat = 0; flat < mean.size(); ++flat) add_to_cell(dst, coord_of(flat, other), mean[flat]);
      }
    }
  }
  // The variance is E[v^2] - E[v]^2, taken under the product of the per-feature cell weights.
  for (const auto& [fs, t] : b.tables) {
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::uint64_t flat = 0; flat < cells_of(t.shape()); ++flat) {
      const std::vector<std::uint32_t> c = coord_of(flat, t.shape());
      double weight = 1.0;
      for (std::size_t p = 0; p < c.size(); ++p) weight = weight * w.w[fs.ids[p]][c[p]];
      const double v = t.at(c).value();
      s1 += weight * v;
      s2 += weight * (v * v);
    }
    b.variance[fs] = s2 - s1 * s1;
  }
}

// Compares the stored bits, so 0.0 and -0.0 count as different and a NaN matches only an identical
// NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_bits(const Tensor& got, const Tensor& want, const FeatureSet& fs) {
  ASSERT_EQ(got.shape(), want.shape()) << debug_form(fs);
  // Dense and sparse layouts must agree as well as the values.
  EXPECT_EQ(got.is_sparse(), want.is_sparse()) << debug_form(fs);
  const std::vector<double> g = got.dense_values().value();
  for (std::uint64_t flat = 0; flat < g.size(); ++flat) {
    const double v = want.at(coord_of(flat, want.shape())).value();
    EXPECT_TRUE(same_bits(g[flat], v)) << debug_form(fs) << " cell " << flat << ": " << g[flat] << " vs " << v;
  }
}

// Trees of depth 1 to 3 in shuffled order whose leaves make the order of
// addition visible: 1e16 + 1 - 1e16 is 0, 1e16 - 1e16 + 1 is 1.
engine::Model order_sensitive_model(std::uint64_t seed) {
  const std::vector<std::uint16_t> n_bins{12, 9, 10, 7};
  // The model has 90 trees: 30 each of depth 3, 1 and 2, drawn from different seeds and then
  // shuffled. Each table therefore receives trees of mixed depth in no fixed order.
  engine::Model m = random_model(n_bins, 30, 3, seed);
  for (int depth = 1; depth <= 2; ++depth) {
    const engine::Model more = random_model(n_bins, 30, depth, seed + depth);
    m.trees.insert(m.trees.end(), more.trees.begin(), more.trees.end());
  }
  std::mt19937_64 gen(seed);
  std::shuffle(m.trees.begin(), m.trees.end(), gen);
  // The pool mixes ±1e16 with small values, so any change in the order of addition shows up in the
  // bits. All 8 leaves are overwritten, whether the tree uses them or not.
  const float pool[] = {1e16f, 1.0f, -1e16f, 0.375f, -3.0f, 1e-8f};
  std::uniform_int_distribution<int> pick(0, 5);
  for (engine::ScaledTree& st : m.trees) {
    st.alpha = (gen() & 1) ? 1.0f : 0.3f;
    for (float& leaf : st.tree.leaves) leaf = pool[pick(gen)];
  }
  return m;
}

TEST(PurifyReference, OptimisedPipelineEqualsThePlainWalkBitForBit) {
  struct Case {
    const char* name;
    OverflowPolicy policy;
    std::uint64_t max_table_cells;
  };
  // max_table_cells decides which tables become sparse, and plain_accumulate applies the same
  // cutoff, so sparseness must agree table by table.
  const Case cases[] = {
      {"dense", OverflowPolicy::Error, 2000000},
      {"pairs and triples sparse", OverflowPolicy::SparseFallback, 40},
      {"every table sparse", OverflowPolicy::SparseFallback, 1},
  };
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const engine::Model m = order_sensitive_model(seed);
    const MergedGrids g = MergedGrids::from_model(m).value();
    // Weights come from 200 random reference rows whose bins include missing.
    const WeightCache w = build_weights(random_reference(m, 200, seed), g, RefMeasure::product_marginals(1.0f)).value();
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " seed " << seed);
      ExplainBudget budget;
      budget.overflow = c.policy;
      budget.max_table_cells = c.max_table_cells;
      budget.density_threshold = 1.0;
      Accumulated acc = accumulate(m, g, budget).value();
      PlainBank plain = plain_accumulate(m, g, c.max_table_cells);
      ASSERT_EQ(acc.raw.size(), plain.tables.size());
      // Accumulation is compared on its own first, so a mismatch there is not blamed on
      // purification.
      for (const auto& [fs, t] : acc.raw) expect_same_bits(t.tensor, plain.tables.at(fs), fs);

      const TableBank bank = purify(std::move(acc.raw), acc.intercept, w, g, PurifyMode::SinglePass).value();
      plain_purify(plain, g, w);
      EXPECT_TRUE(same_bits(bank.f0, plain.f0)) << bank.f0 << " vs " << plain.f0;
      ASSERT_EQ(bank.tables.size(), plain.tables.size());
      for (const EffectTable& t : bank.tables) {
        expect_same_bits(t.values, plain.tables.at(t.features), t.features);
        EXPECT_TRUE(same_bits(t.variance, plain.variance.at(t.features))) << debug_form(t.features);
      }
    }
  }
}

TEST(FillSupport, CountsReferenceRowsPerCell) {
  engine::Model m = empty_model({5, 4});
  add_tree(m, {{0, 2, false}, {1, 1, false}}, {1, 2, 3, 4});
  const MergedGrids grids = MergedGrids::from_model(m).value();
  Accumulated acc = accumulate(m, grids, ExplainBudget{}).value();
  // A single all-missing row is enough to build the weights. Support is counted on a separate
  // matrix below.
  const WeightCache w = build_weights(reference_of(m, {{0}, {0}}), grids, RefMeasure::uniform()).value();
  TableBank bank = purify(std::move(acc.raw), acc.intercept, w, grids, PurifyMode::SinglePass).value();
  // Feature 0 cells: bin 0 -> 0, bins 1-2 -> 1, bins 3-4 -> 2. Feature 1:
  // bin 0 -> 0, bin 1 -> 1, bins 2-3 -> 2.
  const data::BinnedMatrix x = reference_of(m, {{0, 1, 2, 4, 4}, {3, 1, 1, 0, 2}});
  ASSERT_TRUE(fill_support(bank, grids, x).has_value());
  ASSERT_EQ(bank.tables.size(), 3u);
  // {0}: cells 0, 1, 2 -> 1, 2, 2 rows.
  EXPECT_EQ(bank.tables[0].support.dense_values().value(), (std::vector<double>{1, 2, 2}));
  // {0, 1}: (0,2), (1,1), (1,1), (2,0), (2,2).
  std::vector<double> want(9, 0.0);
  // Cells of {0,1} are laid out row-major in 3x3: the index is feature 0's cell times 3 plus
  // feature 1's cell.
  want[0 * 3 + 2] = 1;
  want[1 * 3 + 1] = 2;
  want[2 * 3 + 0] = 1;
  want[2 * 3 + 2] = 1;
  EXPECT_EQ(bank.tables[1].support.dense_values().value(), want);
  EXPECT_EQ(bank.tables[2].support.dense_values().value(), (std::vector<double>{1, 2, 2}));

  struct Case {
    std::function<void(TableBank&, data::BinnedMatrix&)> spoil;
    const char* rendered;
  };
  const Case cases[] = {
      {[](TableBank&, data::BinnedMatrix& x) { x.data.pop_back(); },
       "shape mismatch: serve matrix missing column 1 for support"},
      {[](TableBank& b, data::BinnedMatrix&) { b.tables[0].features.ids = {7}; },
       "internal bug: merged grid missing raw feature 7"},
  };
  for (const Case& c : cases) {
    // Each case spoils its own copies, which leaves bank and x intact for the next case.
    TableBank spoilt = bank;
    data::BinnedMatrix y = x;
    c.spoil(spoilt, y);
    const auto r = fill_support(spoilt, grids, y);
    ASSERT_FALSE(r.has_value()) << c.rendered;
    EXPECT_EQ(r.error().render(), c.rendered);
  }
}

}  // namespace
}  // namespace fq::explain
