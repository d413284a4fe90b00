/*
 * Tests the two column-binning entry points. bin_train_columns turns numeric columns and labelled
 * categorical columns into a BinnedMatrix, encoding each categorical column through target
 * statistics on y before binning, and returns the matrix along with the fitted encoders.
 * bin_serve_columns takes the grids, provenance and encoder store from such a fit and bins fresh
 * columns into the same axis layout. The tests check hand-worked bins and encodings, the exact
 * error text, which fault is reported first, and that results do not change with the thread count.
 * The ServeColumns fixture holds a small two-axis model that its tests edit per case.
 */
#include "core/engine/columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/data/bin.h"
#include "core/parallel.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using data::AxisKind;
using data::AxisProvenance;
using data::BinnedMatrix;
using data::BorderGrid;

// Serves as a missing numeric value in the fixture's f1, where it lands in bin 0.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Encodings that are plain weighted means: no shrinkage, no rare bucket, and
// leave-one-out training encodings, so every value below is worked by hand.
cat::TsConfig plain_means() {
  cat::TsConfig c;
  c.leakage = cat::LeakageScheme{cat::LeakageScheme::Kind::LeaveOneOut, 0};
  c.smooth = cat::Smooth{cat::Smooth::Kind::Fixed, 0.0f};
  c.min_data_per_group = 0.0f;
  return c;
}

// Fits on y alone: n_rows comes from y, and weights and exposure stay unset unless a test edits
// them. The fixed seed keeps results the same from run to run.
TrainBinning binning_of(std::span<const float> y) {
  TrainBinning b;
  b.n_rows = y.size();
  b.y = y;
  // The same BinConfig that build_booster_settings yields from default parameters.
  b.config = data::BinConfig{200000, 0, 254, data::BorderFamily::EqualCount};
  b.seed = 3;
  return b;
}

// Labels a a b b b with y 1 3 10 20 30: full-data means a = 2, b = 20, one
// border at 11; leave-one-out gives the a rows 3 and 1, the b rows 25, 20
// and 15, all of which bin on the sides of 11 as their level does.
TEST(TrainColumns, NumericThenCategoricalAxesWithTheirEncoders) {
  const std::vector<std::string> labels{"a", "a", "b", "b", "b"};
  const std::vector<float> y{1, 3, 10, 20, 30};
  const std::vector<float> x{0.5f, 1.5f, 2.5f, 3.5f, 4.5f};
  const NumericColumn numeric[] = {{x, 0}};
  const CategoricalTrainColumn categorical[] = {{{labels, 1, 0}, plain_means()}};
  // The matrix lays out the numeric column's axis before the categorical one.
  auto fitted = bin_train_columns(numeric, categorical, binning_of(y));
  ASSERT_TRUE(fitted.has_value()) << fitted.error().render();
  const BinnedMatrix& m = fitted->matrix;
  EXPECT_EQ(m.n_rows, 5u);
  // Axis 1 records the categorical column's raw feature 1 and its encoder id 0.
  EXPECT_EQ(m.provenance, (std::vector<AxisProvenance>{{0, AxisKind::numeric()}, {1, AxisKind::categorical_ts(0)}}));
  EXPECT_EQ(m.grids[1].borders, std::vector<float>{11.0f});
  // The five distinct x values take bins 1 to 5, one per value; bin 0 is left to missing values,
  // as the serve fixture shows.
  EXPECT_EQ(m.data[0], (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  // Rows of a, encoded 3 and 1, sit below the border 11 in bin 1; rows of b, encoded 25, 20 and
  // 15, sit in bin 2.
  EXPECT_EQ(m.data[1], (std::vector<std::uint8_t>{1, 1, 2, 2, 2}));
  ASSERT_EQ(fitted->encoders.encoders.size(), 1u);
  const cat::CatEncoder& e = fitted->encoders.encoders[0];
  // raw is the categorical column's raw FeatureId, 1.
  EXPECT_EQ(e.raw, 1u);
  // The base is the mean of all targets: (1 + 3 + 10 + 20 + 30) / 5 = 64 / 5 = 12.8.
  EXPECT_EQ(e.base, 64.0f / 5.0f);
  ASSERT_EQ(e.levels.size(), 2u);
  EXPECT_EQ(e.levels[0].label, "a");
  // The stored encodings are not the leave-one-out values that placed the training rows in their
  // bins.
  EXPECT_EQ(e.levels[0].encoding, 2.0f);
  EXPECT_EQ(e.levels[1].encoding, 20.0f);
  EXPECT_TRUE(data::validate_binned_matrix(m).has_value());
}

// Where a case holds more than one fault, its expected message shows which check runs first: the
// bin config before the short numeric column, weights before the short numeric column, and numeric
// lengths before categorical ones.
TEST(TrainColumns, ChecksInOrder) {
  const std::vector<std::string> labels{"a", "b", "a"}, short_labels{"a", "b"};
  const std::vector<float> y{1, 2, 3}, x{1, 2, 3}, short_x{1, 2}, two{1, 1};
  // Raw feature 4 with encoder id 0; listing it twice in one case gives the duplicate-encoder
  // fault.
  const CategoricalTrainColumn column{{labels, 4, 0}, plain_means()};
  struct Case {
    const char* name;
    std::vector<NumericColumn> numeric;
    std::vector<CategoricalTrainColumn> categorical;
    // Applied to a fresh TrainBinning before the call, to plant a config, weight or exposure
    // fault.
    std::function<void(TrainBinning&)> edit;
    const char* message;
  };
  // In the last case, a column with raw 5 and id 0 sits between the duplicates without clashing.
  // Duplicates are therefore matched on raw feature and encoder id together.
  const Case cases[] = {
      {"bin config first", {{short_x, 0}}, {}, [](TrainBinning& b) { b.config.max_bin = 1; },
       "invalid config: max_bin must be >= 2, got 1"},
      {"weight length", {{short_x, 0}}, {}, [&](TrainBinning& b) { b.weights = two; },
       "shape mismatch: weight len 2 != n_rows 3"},
      {"exposure length", {{x, 0}}, {}, [&](TrainBinning& b) { b.exposure = two; },
       "shape mismatch: exposure len 2 != n_rows 3"},
      {"numeric length", {{x, 0}, {short_x, 2}}, {{{short_labels, 4, 0}, plain_means()}}, [](TrainBinning&) {},
       "shape mismatch: numeric raw FeatureId(2) len 2 != n_rows 3"},
      {"categorical length", {{x, 0}}, {column, {{short_labels, 5, 0}, plain_means()}}, [](TrainBinning&) {},
       "shape mismatch: categorical raw FeatureId(5) len 2 != n_rows 3"},
      {"duplicate encoder", {}, {column, {{labels, 5, 0}, plain_means()}, column}, [](TrainBinning&) {},
       "invalid config: duplicate categorical encoder TsEncodingId(0) for raw FeatureId(4)"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so one case's edit never carries into the next.
    TrainBinning b = binning_of(y);
    c.edit(b);
    auto r = bin_train_columns(c.numeric, c.categorical, b);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().render(), c.message) << c.name;
  }
}

// Columns are fitted on the team; the matrix and the encoders are the same
// whatever the thread count.
TEST(TrainColumns, IdenticalForAnyThreadCount) {
  // Seeded, so the 40000 rows are the same each run; each categorical column draws from 300 labels
  // and y from 100 values.
  std::mt19937 gen(5);
  const std::size_t n = 40000;
  std::vector<std::vector<std::string>> labels(3, std::vector<std::string>(n));
  std::vector<std::vector<float>> x(2, std::vector<float>(n));
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& column : labels) column[i] = "L" + std::to_string(gen() % 300);
    for (auto& column : x) column[i] = static_cast<float>(gen() % 1000) / 10.0f;
    y[i] = static_cast<float>(gen() % 100);
  }
  const NumericColumn numeric[] = {{x[0], 0}, {x[1], 1}};
  std::vector<CategoricalTrainColumn> categorical;
  for (std::size_t k = 0; k < labels.size(); ++k) {
    cat::TsConfig c;  // the defaults: k-fold, Auto smoothing, a rare bucket
    // The categorical raw ids 2, 3 and 4 follow the numeric ids 0 and 1.
    categorical.push_back({{labels[k], static_cast<data::FeatureId>(2 + k), 0}, c});
  }
  std::optional<FittedBinnedData> first;
  // The one-thread result becomes the reference that the 2- and 7-thread runs must match exactly.
  for (const std::size_t t : {1u, 2u, 7u}) {
    // Holds the team at exactly t threads until the guard leaves scope at the end of the
    // iteration.
    const auto guard = fq::testing::exactly_threads(t);
    auto r = bin_train_columns(numeric, categorical, binning_of(y));
    ASSERT_TRUE(r.has_value()) << r.error().render();
    if (!first) {
      first = std::move(*r);
      continue;
    }
    EXPECT_EQ(r->matrix.data, first->matrix.data) << t << " threads";
    EXPECT_EQ(r->matrix.grids, first->matrix.grids) << t << " threads";
    EXPECT_EQ(r->encoders, first->encoders) << t << " threads";
  }
}

// Serving maps every label through its level's full-data encoding; a label
// never seen in training is encoded as the base and binned like any value.
TEST(ServeCategorical, LabelsThroughTheirEncodingsAndUnseenOnesThroughTheBase) {
  const std::vector<std::string> labels{"a", "a", "b", "b", "b"};
  const std::vector<float> y{1, 3, 10, 20, 30};
  const CategoricalTrainColumn categorical[] = {{{labels, 0, 0}, plain_means()}};
  auto fitted = bin_train_columns({}, categorical, binning_of(y));
  ASSERT_TRUE(fitted.has_value()) << fitted.error().render();
  // "b" and "a" take their own encodings, 20 and 2. The other two labels are absent from training,
  // so they take the base 12.8.
  const std::vector<std::string> fresh{"b", "zzz", "a", ""};
  const CategoricalColumn served[] = {{fresh, 0, 0}};
  // Serving reuses the fit's grids, provenance and encoder store, so the served matrix has the
  // training layout.
  auto m = bin_serve_columns({}, served, fitted->matrix.grids, fitted->matrix.provenance, fitted->encoders);
  ASSERT_TRUE(m.has_value()) << m.error().render();
  // base 12.8 > 11: the unseen labels fall in b's bin.
  EXPECT_EQ(m->data[0], (std::vector<std::uint8_t>{2, 2, 1, 2}));
  const std::vector<std::string> short_fresh{"a"};
  const CategoricalColumn mismatched[] = {{short_fresh, 0, 0}};
  // The trailing 4 differs from the one-label column's length, and the call reports that as
  // unequal lengths.
  EXPECT_EQ(bin_serve_columns({}, mismatched, fitted->matrix.grids, fitted->matrix.provenance, fitted->encoders, 4)
                .error()
                .render(),
            "shape mismatch: serve categorical columns have unequal lengths");
}

// Each test may overwrite grids or provenance. gtest builds a fresh fixture for every test, so
// those edits stay within one test.
class ServeColumns : public ::testing::Test {
 protected:
  // A model with axes on raw features 3 and 1, in that order.
  std::vector<BorderGrid> grids{BorderGrid{{1.5f, 2.5f}, 4, 0}, BorderGrid{{0.0f}, 3, 0}};
  // provenance[i] names the raw column and the kind of column that feed grids[i].
  std::vector<AxisProvenance> provenance{{3, AxisKind::numeric()}, {1, AxisKind::numeric()}};
  // Left empty, so any categorical axis finds no encoder.
  cat::CatEncoderStore encoders;
  // f7 feeds no axis of the model; short_col has two rows against three in the others.
  std::vector<float> f1{-1, 1, kNaN}, f3{1, 2.5f, 9}, f7{0, 0, 0}, short_col{1, 2};

  // Passes the fixture's current grids, provenance and encoders, so edits made inside a test
  // apply.
  Result<BinnedMatrix> serve(std::vector<NumericColumn> numeric, std::vector<CategoricalColumn> categorical = {}) {
    return bin_serve_columns(numeric, categorical, grids, provenance, encoders);
  }
};

TEST_F(ServeColumns, LaysOutTheModelsAxesAndIgnoresExtraColumns) {
  // Columns are given in raw order 1, 7, 3, yet the output follows provenance: axis 0 comes from
  // f3, axis 1 from f1, and f7 is dropped.
  auto m = serve({{f1, 1}, {f7, 7}, {f3, 3}});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->n_rows, 3u);
  // With borders 1.5 and 2.5: 1 is below both (bin 1), 2.5 equals the upper border and stays in
  // bin 2, and 9 is above both (bin 3).
  EXPECT_EQ(m->data[0], (std::vector<std::uint8_t>{1, 2, 3}));
  // Against the single border 0: -1 goes to bin 1, 1 to bin 2, and NaN to bin 0.
  EXPECT_EQ(m->data[1], (std::vector<std::uint8_t>{1, 2, 0}));
  EXPECT_EQ(m->grids, grids);
  EXPECT_EQ(m->provenance, provenance);
  EXPECT_TRUE(data::validate_binned_matrix(*m).has_value());
}

TEST_F(ServeColumns, ReportsMissingDuplicateAndMisshapenColumns) {
  const std::vector<std::string> levels{"a", "b", "c"}, two_levels{"a", "b"};
  struct Case {
    std::vector<NumericColumn> numeric;
    std::vector<CategoricalColumn> categorical;
    const char* message;
  };
  // A categorical column of two rows fails the length check against three-row numeric columns,
  // even though neither axis is categorical.
  const Case cases[] = {
      {{{f1, 1}}, {}, "shape mismatch: missing numeric raw column FeatureId(3)"},
      {{{f3, 3}, {f1, 1}, {f1, 3}}, {}, "shape mismatch: duplicate numeric raw column FeatureId(3)"},
      {{{f3, 3}, {short_col, 1}}, {}, "shape mismatch: serve numeric columns have unequal lengths"},
      {{{f3, 3}, {f1, 1}}, {{two_levels, 0, 0}}, "shape mismatch: serve categorical columns have unequal lengths"},
  };
  for (const auto& c : cases) {
    auto m = serve(c.numeric, c.categorical);
    ASSERT_FALSE(m.has_value()) << c.message;
    EXPECT_EQ(m.error().render(), c.message);
  }
  // Provenance is cut to its first entry while both grids remain.
  EXPECT_EQ(bin_serve_columns({}, {}, grids, std::span(provenance).first(1), encoders).error().render(),
            "shape mismatch: serve grids len 2 != provenance len 1");
}

// Axes are binned together on the team, yet errors come as they would one
// axis after the other: a binning fault of axis 0 before a column missing
// for axis 1, and the faults of a later axis after an earlier one's.
TEST_F(ServeColumns, ErrorsComeInAxisOrder) {
  // An over-full grid: 255 borders and n_bins 257.
  BorderGrid overfull;
  for (int b = 0; b < 255; ++b) overfull.borders.push_back(static_cast<float>(b));
  overfull.n_bins = 257;
  const std::string fault = "internal bug: bin index exceeded u8 (borders.len() > 253?)";
  // 1000 is past every border, so its bin index is more than a u8 holds.
  const std::vector<float> high{1000, 1000, 1000};
  grids[0] = overfull;
  // Axis 1's column is also missing, but axis 0's binning fault is reported.
  EXPECT_EQ(serve({{high, 3}}).error().render(), fault);
  // With both columns present, only axis 0 faults.
  EXPECT_EQ(serve({{high, 3}, {f1, 1}}).error().render(), fault);
  grids[1] = overfull;
  // Axis 0 now bins cleanly, so the fault reported is axis 1's.
  EXPECT_EQ(serve({{f3, 3}, {high, 1}}).error().render(), fault);
  grids[0] = BorderGrid{{1.5f, 2.5f}, 4, 0};
  // Axis 1's grid is still over-full, but with its column absent the missing-column fault is
  // reported.
  EXPECT_EQ(serve({{f3, 3}}).error().render(), "shape mismatch: missing numeric raw column FeatureId(1)");
}

TEST_F(ServeColumns, CategoricalAndMissingAxes) {
  const std::vector<std::string> levels{"a", "b", "c"};
  // Axis 1 now reads raw feature 5 through encoder id 2.
  provenance[1] = {5, AxisKind::categorical_ts(2)};
  EXPECT_EQ(serve({{f3, 3}}).error().render(), "shape mismatch: missing categorical raw/id column FeatureId(5)/TsEncodingId(2)");
  // Categorical serve columns are matched on raw feature and encoder id together.
  EXPECT_EQ(serve({{f3, 3}}, {{levels, 5, 2}, {levels, 5, 2}}).error().render(),
            "shape mismatch: duplicate categorical raw/id column FeatureId(5)/TsEncodingId(2)");
  // Both columns are well formed and (5, 2) is found. The empty store has no encoder for it, which
  // is an Internal error rather than a shape mismatch.
  auto no_encoder = serve({{f3, 3}}, {{levels, 5, 1}, {levels, 5, 2}});
  EXPECT_EQ(no_encoder.error().kind(), CoreError::Kind::Internal);
  EXPECT_EQ(no_encoder.error().message(), "categorical encoder TsEncodingId(2) for raw feature FeatureId(5) not found");
  // A standalone Missing axis is refused at serve time.
  provenance[1] = {5, AxisKind::missing()};
  EXPECT_EQ(serve({{f3, 3}}).error().render(),
            "invalid input: serve axis 1 is a standalone Missing axis; unsupported in v1");
}

}  // namespace
}  // namespace fq::engine
