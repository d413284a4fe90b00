/*
 * Tests `Booster::fit_multiclass`, which fits one tree per class per iteration under softmax loss.
 * Each class starts at its log prior ln(W_k / W), floored at 1e-12. Each iteration's trees are
 * Newton steps taken at the scores from the start of that iteration, shrunk by a decayed learning
 * rate. Inputs are checked in a fixed order. Early stopping counts whole iterations and cuts every
 * class back to the best one; single-output options are ignored, and the model does not depend on
 * the thread count. The helpers recompute raw scores, softmax derivatives and priors in float64 as
 * references.
 */
#include "core/engine/multiclass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/engine/early_stop.h"
#include "tests/core/engine/fit_fixture.h"
#include "tests/core/engine/matrix_fixture.h"
#include "tests/core/threads.h"

namespace fq::engine {
namespace {

using testing::config_with;
using testing::leaf_of;
using testing::newton_leaves;
using testing::random_matrix;

const std::vector<std::string> kLabels = {"a", "b", "c"};

// The softmax loop reads no loss, but every fit record (`FitSpec`) carries one.
FitSpec plain_spec() { return testing::spec_with(testing::make(loss::LossId::SquaredError)); }

struct Data {
  data::BinnedMatrix m;
  std::vector<float> y;
};

// Three classes read off the first two axes, one row in ten moved to the
// next class.
Data three_classes(std::size_t n, std::uint64_t seed) {
  // Three axes of 8, 6 and 5 bins; labels are computed from this matrix.
  Data d{random_matrix(n, {8, 6, 5}, seed), std::vector<float>(n)};
  std::mt19937_64 gen(seed + 1);
  std::uniform_int_distribution<int> noise(0, 9);
  for (std::size_t r = 0; r < n; ++r) {
    // The class is the number of thresholds crossed, from 0 to 2. For example, bins (6, 2) give 1
    // and bins (5, 4) give 2.
    int c = (d.m.data[0][r] > 4 ? 1 : 0) + (d.m.data[1][r] > 3 ? 1 : 0);
    // `noise` hits 0 for about one row in ten, moving it to the next class with wraparound, so 2
    // becomes 0.
    if (noise(gen) == 0) c = (c + 1) % 3;
    d.y[r] = static_cast<float>(c);
  }
  return d;
}

// Raw scores of every class after the first `t` trees of each, in float64.
std::vector<std::vector<double>> raw_after(const MultiClassModel& model, const data::BinnedMatrix& m, std::size_t t) {
  std::vector<std::vector<double>> raw;
  for (const Model& c : model.classes) {
    std::vector<double> scores(m.n_rows, static_cast<double>(c.f0));
    for (std::size_t r = 0; r < m.n_rows; ++r) {
      for (std::size_t s = 0; s < t; ++s) scores[r] += c.trees[s].tree.leaves[leaf_of(c.trees[s].tree, m, r)];
    }
    raw.push_back(std::move(scores));
  }
  return raw;
}

// Class k's softmax gradients and hessians at `raw`, from float64
// probabilities, with unit weights.
void softmax_derivatives(const std::vector<std::vector<double>>& raw, const std::vector<float>& y, std::size_t k,
                         std::vector<float>& g, std::vector<float>& h) {
  const std::size_t n = y.size();
  g.assign(n, 0.0f);
  h.assign(n, 0.0f);
  for (std::size_t r = 0; r < n; ++r) {
    double sum = 0.0;
    // The sum runs over every class at the same row, with no maximum subtracted.
    for (const std::vector<double>& c : raw) sum += std::exp(c[r]);
    const double p = std::exp(raw[k][r]) / sum;
    // The gradient is p - 1 for the row's own class and p for the others.
    g[r] = static_cast<float>(p - (y[r] == static_cast<float>(k) ? 1.0 : 0.0));
    // The floor keeps the hessian positive when p rounds to 0 or 1.
    h[r] = static_cast<float>(std::max(p * (1.0 - p), 1e-16));
  }
}

void expect_close(const std::array<float, 8>& got, const std::array<float, 8>& want) {
  for (std::size_t l = 0; l < 8; ++l) {
    // The tolerance is relative for leaves above 1 in magnitude and absolute (1e-5) below that.
    EXPECT_NEAR(got[l], want[l], 1e-5 * std::max(1.0f, std::fabs(want[l]))) << "leaf " << l;
  }
}

// ln(W_k / W) over all rows, floored at 1e-12, as float32.
std::vector<float> log_priors(const std::vector<float>& y, const std::vector<float>& w, std::size_t n_classes) {
  std::vector<double> wk(n_classes, 0.0);
  double total = 0.0;
  for (std::size_t r = 0; r < y.size(); ++r) {
    wk[static_cast<std::size_t>(y[r])] += w[r];
    total += w[r];
  }
  std::vector<float> out;
  // A class with no weight gets ln(1e-12) ≈ -27.6 instead of minus infinity.
  for (const double v : wk) out.push_back(static_cast<float>(std::log(std::max(v / total, 1e-12))));
  return out;
}

TEST(Multiclass, EachClassStartsAtItsLogPriorAndIsAssembledAsASoftmaxModel) {
  const Data d = three_classes(600, 1);
  // `config_with` takes the tree count and the learning rate, so this is one iteration at rate
  // 0.3.
  const auto model = Booster::fit_multiclass(config_with(1, 0.3f), d.m, d.y, 3, kLabels, plain_spec());
  ASSERT_TRUE(model) << model.error().render();
  ASSERT_EQ(model->classes.size(), 3u);
  EXPECT_EQ(model->class_labels, kLabels);
  EXPECT_EQ(model->schema_version, 2u);
  const std::vector<float> f0 = log_priors(d.y, std::vector<float>(600, 1.0f), 3);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Model& c = model->classes[k];
    // The comparison is exact, so the fit's prior must round to the same float32 as the float64
    // reference.
    EXPECT_EQ(c.f0, f0[k]);
    ASSERT_EQ(c.trees.size(), 1u);
    // Each class is a plain identity-link model tagged as softmax. Labels live only on the
    // multiclass model, never in a class schema.
    EXPECT_EQ(c.trees[0].alpha, 1.0f);
    EXPECT_EQ(c.link, loss::Link::Identity);
    EXPECT_EQ(c.schema.objective, (loss::ObjectiveTag{loss::Link::Identity, loss::LossId::Softmax, std::nullopt}));
    EXPECT_EQ(c.schema.feature_names, (std::vector<std::string>{"f0", "f1", "f2"}));
    EXPECT_EQ(c.grids, d.m.grids);
    EXPECT_EQ(c.provenance, d.m.provenance);
    EXPECT_TRUE(c.mode.is_exact());
    EXPECT_FALSE(c.correction);
    EXPECT_FALSE(c.schema.class_labels);
  }
}

// Every tree of class k in iteration t is the Newton step of class k's
// softmax gradients at the raw scores of all classes after t iterations (so
// later classes of an iteration do not see its earlier trees), shrunk by
// that iteration's decayed rate.
TEST(Multiclass, EveryTreeIsTheNewtonStepAtTheIterationsStartWithItsDecayedRate) {
  const Data d = three_classes(500, 2);
  for (const float decay : {0.0f, 1.5f}) {
    SCOPED_TRACE(decay);
    Config c = config_with(3, 0.4f);
    // Lambda 2 is passed to `newton_leaves` below as well.
    c.lambda_ = 2.0f;
    c.learning_rate_decay = decay;
    const auto model = Booster::fit_multiclass(c, d.m, d.y, 3, kLabels, plain_spec());
    ASSERT_TRUE(model) << model.error().render();
    for (std::size_t t = 0; t < 3; ++t) {
      // Scores after `t` full iterations, so no class's tree from iteration `t` is included,
      // including those of earlier classes.
      const std::vector<std::vector<double>> raw = raw_after(*model, d.m, t);
      // The rate for iteration t is 0.4 / (t * decay + 1). With decay 1.5 and t = 2 this is 0.4 /
      // 4 = 0.1; decay 0 keeps 0.4 throughout.
      const double eta = static_cast<double>(0.4f) / (static_cast<double>(t) * static_cast<double>(decay) + 1.0);
      for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(::testing::Message() << "iteration " << t << " class " << k);
        ASSERT_EQ(model->classes[k].trees.size(), 3u);
        std::vector<float> g, h;
        softmax_derivatives(raw, d.y, k, g, h);
        const ObliviousTree& tree = model->classes[k].trees[t].tree;
        expect_close(tree.leaves, newton_leaves(tree, d.m, g, h, 2.0, eta));
      }
    }
  }
}

TEST(Multiclass, LabelsMustBeWholeClassIndices) {
  struct Case {
    float label;
    // With a null message the label must be accepted.
    const char* message;  // none: accepted, as class 0
  };
  const Case cases[] = {
      {2.5f, "invalid input: multiclass label[5] must be a non-negative integer, got 2.5"},
      {-1.0f, "invalid input: multiclass label[5] must be a non-negative integer, got -1"},
      {std::numeric_limits<float>::quiet_NaN(), "invalid input: multiclass label[5] must be a non-negative integer, got NaN"},
      {std::numeric_limits<float>::infinity(), "invalid input: multiclass label[5] must be a non-negative integer, got inf"},
      {3.0f, "invalid input: multiclass label[5] = 3 >= n_classes 3"},
      {1e10f, "invalid input: multiclass label[5] = 4294967295 >= n_classes 3"},
      {-0.0f, nullptr},
  };
  Data d = three_classes(200, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy per case, always changing row 5, which is why every message names label[5].
    std::vector<float> y = d.y;
    y[5] = c.label;
    // Cases: 2.5 is not whole; -1, NaN and inf fail the same rule; 3 equals the class count. The
    // message shows 1e10 as 4294967295 rather than as the float.
    const auto model = Booster::fit_multiclass(config_with(2, 0.3f), d.m, y, 3, kLabels, plain_spec());
    if (c.message == nullptr) {
      ASSERT_TRUE(model) << model.error().render();
      // -0.0 counts as class 0, so the reference prior uses 0.0 at row 5 and must match class 0's
      // f0 exactly.
      y[5] = 0.0f;
      EXPECT_EQ(model->classes[0].f0, log_priors(y, std::vector<float>(200, 1.0f), 3)[0]);
    } else {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().render(), c.message);
    }
  }
}

// Each case either breaks one rule or pairs two faults; the error shown fixes which check runs
// first.
TEST(Multiclass, InputChecksInOrder) {
  const Data d = three_classes(100, 4);
  struct Case {
    const char* name;
    std::function<void(Config&, std::vector<float>&, std::size_t&, std::vector<std::string>&, FitSpec&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"configuration", [](Config& c, auto&, auto&, auto&, auto&) { c.n_trees = 0; },
       "invalid config: n_trees must be > 0"},
      {"y length before the class count",
       [](auto&, std::vector<float>& y, std::size_t& k, auto&, auto&) {
         // A short y together with one class reports the y length, so shapes are checked before
         // the class count.
         y.pop_back();
         k = 1;
       },
       "shape mismatch: y len 99 != n_rows 100"},
      {"one class", [](auto&, auto&, std::size_t& k, auto&, auto&) { k = 1; },
       "invalid input: multiclass requires >= 2 classes, got 1"},
      {"no class", [](auto&, auto&, std::size_t& k, auto&, auto&) { k = 0; },
       "invalid input: multiclass requires >= 2 classes, got 0"},
      {"one label per class", [](auto&, auto&, auto&, std::vector<std::string>& l, auto&) { l.push_back("d"); },
       "shape mismatch: class_labels len 4 != n_classes 3"},
      {"labels before y values",
       [](auto&, std::vector<float>& y, auto&, std::vector<std::string>& l, auto&) {
         // A repeated label together with a fractional y value reports the label, so labels are
         // checked before y values.
         l[2] = "a";
         y[0] = 0.5f;
       },
       "invalid input: class_labels[2] \"a\" repeats class_labels[0]: each class needs a label of its own"},
      {"y values before the weight length",
       [](auto&, std::vector<float>& y, auto&, auto&, FitSpec& s) {
         // Label 9 together with a short weight vector reports the label, so y values are checked
         // before weights.
         y[7] = 9.0f;
         s.weight = std::vector<float>(3, 1.0f);
       },
       "invalid input: multiclass label[7] = 9 >= n_classes 3"},
      {"weight length", [](auto&, auto&, auto&, auto&, FitSpec& s) { s.weight = std::vector<float>(3, 1.0f); },
       "shape mismatch: weight len 3 != n_rows 100"},
      {"negative weight",
       [](auto&, auto&, auto&, auto&, FitSpec& s) {
         // Weights must be finite and non-negative; -1, NaN and inf each fail with their row
         // index.
         s.weight = std::vector<float>(100, 1.0f);
         (*s.weight)[4] = -1.0f;
       },
       "invalid input: softmax weight[4] must be finite and >= 0, got -1"},
      {"NaN weight",
       [](auto&, auto&, auto&, auto&, FitSpec& s) {
         s.weight = std::vector<float>(100, 1.0f);
         (*s.weight)[9] = std::numeric_limits<float>::quiet_NaN();
       },
       "invalid input: softmax weight[9] must be finite and >= 0, got NaN"},
      {"infinite weight",
       [](auto&, auto&, auto&, auto&, FitSpec& s) {
         s.weight = std::vector<float>(100, 1.0f);
         (*s.weight)[0] = std::numeric_limits<float>::infinity();
       },
       "invalid input: softmax weight[0] must be finite and >= 0, got inf"},
      {"every weight zero", [](auto&, auto&, auto&, auto&, FitSpec& s) { s.weight = std::vector<float>(100, 0.0f); },
       "invalid input: multiclass init: non-positive total weight"},
      {"monotone key", [](auto&, auto&, auto&, auto&, FitSpec& s) { s.monotone["f9"] = MonotoneDirection::Increasing; },
       "invalid config: monotone feature `f9` is outside 3 model axes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = config_with(2, 0.3f);
    std::vector<float> y = d.y;
    std::size_t k = 3;
    std::vector<std::string> labels = kLabels;
    FitSpec spec = plain_spec();
    c.change(config, y, k, labels, spec);
    const auto model = Booster::fit_multiclass(config, d.m, y, k, labels, spec);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().render(), c.message);
  }
  // A -0.0 weight is a zero weight.
  FitSpec spec = plain_spec();
  // -0.0 is not treated as negative, and one zero weight among positive ones still leaves a
  // positive total.
  spec.weight = std::vector<float>(100, 1.0f);
  (*spec.weight)[3] = -0.0f;
  EXPECT_TRUE(Booster::fit_multiclass(config_with(2, 0.3f), d.m, d.y, 3, kLabels, spec));
}

TEST(Multiclass, NoRowsFailsOnTheirTotalWeight) {
  data::BinnedMatrix m;
  // One axis of 4 bins and no rows; the fit gets past the earlier checks and fails only when it
  // sums the weights for the priors.
  testing::add_axis(m, {}, 4, 0);
  const auto model = Booster::fit_multiclass(config_with(2, 0.3f), m, {}, 2, std::vector<std::string>{"a", "b"}, plain_spec());
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().render(), "invalid input: multiclass init: non-positive total weight");
}

// Every row of class 1 weighs nothing: its prior is the floor, ln(1e-12).
TEST(Multiclass, AClassWithoutWeightStartsAtTheFloorOfItsPrior) {
  const Data d = three_classes(300, 5);
  FitSpec spec = plain_spec();
  spec.weight = std::vector<float>(300);
  // Rows of class 1 weigh 0; the others weigh 0.5, 1.5 or 2.5 by row index modulo 3.
  for (std::size_t r = 0; r < 300; ++r) (*spec.weight)[r] = d.y[r] == 1.0f ? 0.0f : 0.5f + static_cast<float>(r % 3);
  const auto model = Booster::fit_multiclass(config_with(2, 0.3f), d.m, d.y, 3, kLabels, spec);
  ASSERT_TRUE(model) << model.error().render();
  // Class 1's weight share is 0, so its f0 is the floor, ln(1e-12), cast to float.
  EXPECT_EQ(model->classes[1].f0, static_cast<float>(std::log(1e-12)));
  const std::vector<float> f0 = log_priors(d.y, *spec.weight, 3);
  EXPECT_EQ(model->classes[0].f0, f0[0]);
  EXPECT_EQ(model->classes[2].f0, f0[2]);
}

TEST(Multiclass, NoSplitInTheFirstIterationLeavesEveryClassAtItsPrior) {
  Data d = three_classes(120, 6);
  // The labels remain those drawn from the first matrix; only the matrix is replaced.
  d.m = random_matrix(120, {2, 1}, 6);  // no axis of more than two bins
  const auto model = Booster::fit_multiclass(config_with(10, 0.3f), d.m, d.y, 3, kLabels, plain_spec());
  ASSERT_TRUE(model) << model.error().render();
  const std::vector<float> f0 = log_priors(d.y, std::vector<float>(120, 1.0f), 3);
  for (std::size_t k = 0; k < 3; ++k) {
    // Ten iterations are allowed, yet no class gets a tree and every base score stays at the
    // prior.
    EXPECT_TRUE(model->classes[k].trees.empty());
    EXPECT_EQ(model->classes[k].f0, f0[k]);
  }
}

// Validation rows whose classes run against the training rows' on the same
// bins: every tree worsens them. Patience counts iterations from the
// initial scores (iteration 0 is the best before any), so patience p stops
// after iteration p, that is after p + 1 iterations, and every tree goes.
TEST(Multiclass, PatienceCountsIterations) {
  const std::size_t n = 400;
  data::BinnedMatrix m;
  std::vector<std::uint8_t> col(n);
  // Bins cycle over 1, 2, 3 on a single axis of 5 bins.
  for (std::size_t r = 0; r < n; ++r) col[r] = static_cast<std::uint8_t>(1 + r % 3);
  testing::add_axis(m, col, 5, 0);
  const FitSpec spec = plain_spec();
  // The same fraction and seed as the fit, which the test relies on to pick the rows the fit holds
  // out.
  const RowSplit split = carve_validation_rows(static_cast<std::uint32_t>(n), 0.25f, spec.seed).value();
  std::vector<float> y(n);
  // Training rows: bin 1 is class 0 and bins 2 and 3 are class 1.
  for (std::size_t r = 0; r < n; ++r) y[r] = col[r] == 1 ? 0.0f : 1.0f;
  // Validation labels are flipped, so anything learned from training raises validation deviance.
  for (const std::uint32_t r : *split.validation) y[r] = 1.0f - y[r];
  for (const std::uint32_t patience : {1u, 3u}) {
    SCOPED_TRACE(patience);
    Config config = config_with(20, 0.5f);
    config.validation_fraction = 0.25f;
    config.early_stopping_rounds = patience;
    std::vector<std::uint32_t> iterations;
    FitSpec watched = spec;
    watched.on_iteration = [&](const IterationReport& rep) -> Status {
      iterations.push_back(rep.iteration);
      EXPECT_TRUE(rep.validation_deviance);
      return {};
    };
    const auto model = Booster::fit_multiclass(config, m, y, 2, std::vector<std::string>{"no", "yes"}, watched);
    ASSERT_TRUE(model) << model.error().render();
    // Patience 3 gives 4 reports, and patience 1 gives 2.
    EXPECT_EQ(iterations.size(), patience + 1);
    // The best point is before any tree, so the cut removes every tree of every class.
    for (const Model& c : model->classes) EXPECT_TRUE(c.trees.empty());
  }
}

// The cut keeps each class's trees up to the iteration of the lowest
// validation deviance; later trees are gone.
TEST(Multiclass, EarlyStoppingCutsEveryClassBackToTheBestIteration) {
  const Data d = three_classes(1500, 7);
  Config config = config_with(300, 0.5f);
  config.validation_fraction = 0.3f;
  config.early_stopping_rounds = 2;
  std::vector<IterationReport> reports;
  FitSpec spec = plain_spec();
  spec.on_iteration = [&](const IterationReport& rep) -> Status {
    reports.push_back(rep);
    return {};
  };
  const auto model = Booster::fit_multiclass(config, d.m, d.y, 3, kLabels, spec);
  ASSERT_TRUE(model) << model.error().render();
  ASSERT_GE(reports.size(), 3u);
  ASSERT_LT(reports.size(), 300u);
  std::size_t best = 0;
  for (std::size_t t = 1; t < reports.size(); ++t) {
    // The strict comparison keeps the earliest of equal minima.
    if (*reports[t].validation_deviance < *reports[best].validation_deviance) best = t;
  }
  // After the best report come exactly `early_stopping_rounds` (2) reports without improvement.
  EXPECT_EQ(reports.size(), best + 3);  // two iterations without improvement
  std::size_t kept = 0;
  for (const Model& c : model->classes) kept += c.trees.size();
  // A report's `n_trees` counts the trees of all classes so far, and the kept total must equal the
  // count at the best report.
  EXPECT_EQ(kept, reports[best].n_trees);
  EXPECT_GT(kept, 0u);
}

// With one axis offered per iteration and four of five axes constant, the
// iterations that offer a constant axis add no tree and the loop goes on.
TEST(Multiclass, AnIterationWhoseAxisSampleLetsNoClassSplitGoesOn) {
  const std::size_t n = 300;
  data::BinnedMatrix m;
  std::vector<std::uint8_t> signal(n);
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Class r % 3 matches signal bin 1 + r % 3, so axis 2 separates the classes exactly.
    signal[r] = static_cast<std::uint8_t>(1 + r % 3);
    y[r] = static_cast<float>(r % 3);
  }
  for (int j = 0; j < 5; ++j) {
    // Axis 2 carries the signal; every other axis sits at bin 1 in every row and cannot split.
    testing::add_axis(m, j == 2 ? signal : std::vector<std::uint8_t>(n, 1), 6, static_cast<data::FeatureId>(j));
  }
  Config config = config_with(30, 0.1f);
  config.colsample_bytree = 0.01f;
  std::size_t iterations = 0;
  FitSpec spec = plain_spec();
  spec.on_iteration = [&](const IterationReport&) -> Status {
    ++iterations;
    return {};
  };
  const auto model = Booster::fit_multiclass(config, m, y, 3, kLabels, spec);
  ASSERT_TRUE(model) << model.error().render();
  // All 30 iterations report, including those that add no tree.
  EXPECT_EQ(iterations, 30u);
  for (const Model& c : model->classes) {
    // Each class gets some trees but fewer than one per iteration, and every tree splits axis 2,
    // the only splittable axis.
    EXPECT_GT(c.trees.size(), 0u);
    EXPECT_LT(c.trees.size(), 30u);
    for (const ScaledTree& st : c.trees) EXPECT_EQ(st.tree.splits[0].axis, 2u);
  }
}

TEST(Multiclass, SingleOutputOptionsPlayNoPart) {
  const Data d = three_classes(400, 8);
  Config plain = config_with(5, 0.3f);
  plain.colsample_bytree = 0.7f;
  Config busy = plain;
  // Dart, leaf refinement, ridge refit, reanchoring and MVS sampling are all set, yet the model
  // must equal the plain fit's.
  busy.booster.dart = Dart{0.5f, true};
  busy.leaf_refine_steps = 3;
  busy.booster.ridge_refit = RidgeRefit{1.0f, 5, std::nullopt};
  busy.reanchor = true;
  busy.mvs_rate = 0.3f;
  FitSpec spec = plain_spec();
  const auto want = Booster::fit_multiclass(plain, d.m, d.y, 3, kLabels, spec);
  ASSERT_TRUE(want) << want.error().render();
  spec.loss = testing::make(loss::LossId::Poisson);
  // A different loss and an exposure in the record must not change the result either.
  spec.exposure = std::vector<float>(400, 2.0f);
  const auto got = Booster::fit_multiclass(busy, d.m, d.y, 3, kLabels, spec);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, *want);
}

TEST(Multiclass, TheModelIsTheSameForAnyThreadCount) {
  const Data d = three_classes(20000, 9);
  Config config = config_with(6, 0.3f);
  // Validation rows and axis sampling are enabled so that their sampling is covered by the
  // comparison.
  config.validation_fraction = 0.2f;
  config.colsample_bytree = 0.7f;
  std::optional<MultiClassModel> first;
  for (const std::size_t threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(threads);
    // The scope holds the thread count at exactly `threads` for this fit.
    const auto scope = fq::testing::exactly_threads(threads);
    ASSERT_TRUE(scope);
    const auto model = Booster::fit_multiclass(config, d.m, d.y, 3, kLabels, plain_spec());
    ASSERT_TRUE(model) << model.error().render();
    if (!first) {
      first = *model;
      // The first model must have trees, so the comparison covers fitted trees rather than empty
      // ones.
      EXPECT_FALSE(first->classes[0].trees.empty());
    } else {
      EXPECT_EQ(*model, *first);
    }
  }
}

TEST(Multiclass, TheIterationHookCanStopTheFit) {
  const Data d = three_classes(300, 10);
  FitSpec spec = plain_spec();
  std::vector<std::size_t> trees;
  spec.on_iteration = [&](const IterationReport& rep) -> Status {
    trees.push_back(rep.n_trees);
    // The second report carries iteration 1; returning an error there ends the fit with that
    // error.
    if (rep.iteration == 1) return fail(CoreError::internal("stopped"));
    return {};
  };
  const auto model = Booster::fit_multiclass(config_with(50, 0.3f), d.m, d.y, 3, kLabels, spec);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().render(), "internal bug: stopped");
  // Each report adds one tree per class: 3 after the first iteration and 6 after the second.
  EXPECT_EQ(trees, (std::vector<std::size_t>{3, 6}));
}

// The encoders a categorical fit passes in reach every class model.
TEST(Multiclass, TrainingEncodersReachEveryClass) {
  const Data d = three_classes(200, 11);
  cat::CatEncoderStore encoders;
  encoders.encoders.push_back(cat::CatEncoder{});
  // One encoder with raw 7, just to make the store recognisable.
  encoders.encoders.back().raw = 7;
  const auto model =
      Booster::fit_multiclass_train(config_with(2, 0.3f), d.m, d.y, 3, kLabels, plain_spec(), encoders);
  ASSERT_TRUE(model) << model.error().render();
  // Every class schema holds an encoder store equal to the one passed in.
  for (const Model& c : model->classes) EXPECT_EQ(c.schema.cat_encoders, encoders);
}

}  // namespace
}  // namespace fq::engine
