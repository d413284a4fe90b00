/*
 * Exercises `fit_owned`, the entry that turns booster params and an owned `FitInput` into a
 * `Model`. It checks that bad inputs are refused with a fixed kind and message, and in a fixed
 * order. It also checks that names and labels reach the schema and that options with no effect
 * leave the encoded model byte for byte unchanged. Further tests check that each supported loss
 * lowers training deviance, that the thread count cannot change the result, and that monotone
 * constraints shape predictions. The helpers build settings, synthetic inputs, serialized bytes
 * and raw scores, and the tests combine them.
 */
#include "core/engine/fit_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/engine/columns.h"
#include "core/data/bin.h"
#include "core/data/exposure.h"
#include "core/loss/make_loss.h"
#include "core/serialize/model_doc.h"

namespace fq::engine {
namespace {

// Reports a refused configuration as a non-fatal failure with its rendered error, then hands back
// the settings; every caller here passes params meant to be accepted.
BoosterSettings settings_of(const BoosterParams& p) {
  auto s = build_booster_settings(p);
  EXPECT_TRUE(s) << s.error().render();
  return *s;
}

// Shared base for every fit in this file: a fixed learning rate of 0.2, and the objective is left
// at its default when none is given.
BoosterParams params(std::uint32_t n_trees, const char* objective = nullptr) {
  BoosterParams p;
  p.n_trees = n_trees;
  p.learning_rate = 0.2f;
  if (objective) p.objective = objective;
  return p;
}

// Uniform features on [0, 1); feature 0 has a few missing values.
FitInput numeric_input(std::size_t n_rows, std::size_t n_features, std::uint64_t seed) {
  // One generator feeds all columns and then the noise, so the same seed always reproduces both
  // the features and the targets.
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  FitInput in;
  in.columns.assign(n_features, std::vector<float>(n_rows));
  for (auto& col : in.columns) {
    for (float& v : col) v = unit(gen);
  }
  // Rows 0, 97, 194, … of feature 0 are missing, so 60 rows hold one NaN and 300 rows hold four.
  for (std::size_t r = 0; r < n_rows; r += 97) in.columns[0][r] = NAN;
  in.y.resize(n_rows);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  for (std::size_t r = 0; r < n_rows; ++r) {
    // A missing x0 is scored as 0.5 for the target only; the column itself keeps the NaN so the
    // fit sees real missing values.
    const float x0 = std::isnan(in.columns[0][r]) ? 0.5f : in.columns[0][r];
    // `1 % n_features` picks feature 1 when there are two or more features and falls back to
    // feature 0 with a single one; the step adds 0.5 when that value exceeds 0.4.
    in.y[r] = std::sin(6.0f * x0) + (in.columns[1 % n_features][r] > 0.4f ? 0.5f : 0.0f) + noise(gen);
  }
  return in;
}

// Encoded bytes give an exact equality test between two models; on an encoding failure the test is
// marked failed and an empty vector is returned so comparisons still run.
std::vector<std::uint8_t> bytes_of(const Model& m) {
  auto b = serialize::encode_model(m);
  EXPECT_TRUE(b) << b.error().render();
  return b ? *b : std::vector<std::uint8_t>{};
}

// Raw scores (offsets excluded) of the model on the given columns.
std::vector<float> raw_scores(const Model& model, const std::vector<std::vector<float>>& columns) {
  // Each column is passed under its own index as feature id, with no categorical columns, and
  // binned with the model's own grids, provenance and encoders, so rows land in the bins the trees
  // were grown on.
  std::vector<NumericColumn> numeric;
  for (std::size_t j = 0; j < columns.size(); ++j) numeric.push_back({columns[j], static_cast<std::uint32_t>(j)});
  auto m = bin_serve_columns(numeric, {}, model.grids, model.provenance, model.schema.cat_encoders);
  EXPECT_TRUE(m) << m.error().render();
  // The output is sized from the binned row count, which is what `score_trees` fills.
  std::vector<float> raw(m->n_rows);
  EXPECT_TRUE(model.score_trees(*m, std::nullopt, raw));
  return raw;
}

// One refusal: how to spoil the default params and input, and the exact error kind and message
// expected.
struct ErrorCase {
  const char* name;
  std::function<void(BoosterParams&, FitInput&)> mutate;
  CoreError::Kind kind;
  std::string message;
};

TEST(FitOwned, ChecksAndRefusalsInOrder) {
  using K = CoreError::Kind;
  // Expected text shared by both cases that combine categorical input, a validation fraction and a
  // non-kfold leakage mode.
  const std::string cat_validation =
      "validation_fraction with native categoricals is only leakage-free under cat_leakage='kfold' (the default); "
      "'ordered'/'loo' are not yet supported with internal early stopping \u2014 use 'kfold' or an external "
      "validation split";
  // Adds one categorical column with the value "a" on every row, which brings the feature count
  // from 2 to 3.
  auto one_cat_column = [](FitInput& in) {
    in.cat_x = std::vector<std::vector<std::string>>{std::vector<std::string>(in.y.size(), "a")};
  };
  const std::vector<ErrorCase> cases = {
      {"no feature at all", [](BoosterParams&, FitInput& in) { in.columns.clear(); }, K::InvalidInput,
       "x must contain at least one feature (numeric or categorical)"},
      {"no feature, empty cat_x",
       [](BoosterParams&, FitInput& in) {
         in.columns.clear();
         // An engaged but empty `cat_x` still counts as no feature at all.
         in.cat_x.emplace();
       },
       K::InvalidInput, "x must contain at least one feature (numeric or categorical)"},
      {"monotone too short", [](BoosterParams&, FitInput& in) { in.monotone = std::vector<std::int64_t>{1}; },
       K::ShapeMismatch, "monotone len 1 != n_features 2"},
      {"monotone counts categorical columns",
       [&](BoosterParams&, FitInput& in) {
         in.monotone = std::vector<std::int64_t>{1, 0};
         // Monotone length is compared against numeric plus categorical features: 2 + 1 = 3, so a
         // list of 2 is refused.
         one_cat_column(in);
       },
       K::ShapeMismatch, "monotone len 2 != n_features 3"},
      {"monotone value 2", [](BoosterParams&, FitInput& in) { in.monotone = std::vector<std::int64_t>{-1, 2}; },
       K::InvalidConfig, "monotone[1] must be -1, 0, or 1, got 2"},
      {"monotone value -2", [](BoosterParams&, FitInput& in) { in.monotone = std::vector<std::int64_t>{-2, 7}; },
       K::InvalidConfig, "monotone[0] must be -1, 0, or 1, got -2"},
      {"monotone before refusals",
       [](BoosterParams& p, FitInput& in) {
         p.hist_precision = "qhist";
         // The qhist setting is paired with a bad monotone value so that the monotone check is
         // proven to come first.
         in.monotone = std::vector<std::int64_t>{3, 0};
       },
       K::InvalidConfig, "monotone[0] must be -1, 0, or 1, got 3"},
      {"cat_x with validation under ordered statistics",
       [](BoosterParams& p, FitInput& in) {
         p.validation_fraction = 0.2f;
         p.cat_leakage = "ordered";
         in.cat_x.emplace();
       },
       K::InvalidConfig, cat_validation},
      {"cat_x with validation under loo",
       [&](BoosterParams& p, FitInput& in) {
         p.validation_fraction = 0.2f;
         p.cat_leakage = "loo";
         one_cat_column(in);
       },
       K::InvalidConfig, cat_validation},
      {"feature_names one too few, after fitting",
       [](BoosterParams&, FitInput& in) { in.feature_names = std::vector<std::string>{"age"}; }, K::ShapeMismatch,
       "feature_names len 1 != n_features 2"},
      {"weight length is checked by binning",
       [](BoosterParams&, FitInput& in) { in.weight = std::vector<float>(in.y.size() + 1, 1.0f); }, K::ShapeMismatch,
       "weight len 61 != n_rows 60"},
      {"y length", [](BoosterParams&, FitInput& in) { in.y.pop_back(); }, K::ShapeMismatch, "y len 59 != n_rows 60"},
      {"interaction order 0 at fit time", [](BoosterParams& p, FitInput&) { p.max_interaction_order = 0; },
       K::InvalidConfig, "interaction.max_order must be in 1..=3, got 0"},
  };
  // Each case starts from fresh 3-tree params and a fresh 60-row, 2-feature input, so no mutation
  // leaks into the next case; the row counts in the messages (60, 59, 61) follow from this.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoosterParams p = params(3);
    FitInput in = numeric_input(60, 2, 1);
    c.mutate(p, in);
    // Only the first failing check may be reported; the "-2, 7" case shows that the scan stops at
    // index 0.
    const auto r = fit_owned(settings_of(p), std::move(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Fits on 300 rows and 3 features, first with names and labels and then without, to get a
// reference encoding.
TEST(FitOwned, NamesLabelsAndNeutralOptions) {
  FitInput in = numeric_input(300, 3, 2);
  in.feature_names = std::vector<std::string>{"age", "power", "zone"};
  in.class_labels = std::vector<std::string>{"no", "yes"};
  const auto named = fit_owned(settings_of(params(4)), in);
  ASSERT_TRUE(named) << named.error().render();
  // Names and class labels given by the caller are copied into the schema unchanged.
  EXPECT_EQ(named->schema.feature_names, *in.feature_names);
  EXPECT_EQ(named->schema.class_labels, in.class_labels);

  // Options that change nothing yet: an empty cat_x, a DART rate of 0, a
  // subsample of 1 or more, an all-zero monotone list.
  in.feature_names.reset();
  // With names and labels cleared, the schema falls back to positional names and carries no
  // labels.
  in.class_labels.reset();
  const auto plain = fit_owned(settings_of(params(4)), in);
  ASSERT_TRUE(plain) << plain.error().render();
  // Default feature names are "f" followed by the column index.
  EXPECT_EQ(plain->schema.feature_names, (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_FALSE(plain->schema.class_labels);
  EXPECT_EQ(plain->trees.size(), 4u);
  // Each neutral option below must reproduce these bytes exactly, not just a similar model.
  const std::vector<std::uint8_t> want = bytes_of(*plain);
  struct Case {
    const char* name;
    std::function<void(BoosterParams&, FitInput&)> mutate;
  };
  const std::vector<Case> cases = {
      {"empty cat_x", [](BoosterParams&, FitInput& i) { i.cat_x.emplace(); }},
      {"DART rate 0", [](BoosterParams& p, FitInput&) { p.dart_drop_rate = 0.0f; }},
      {"subsample 2", [](BoosterParams& p, FitInput&) { p.subsample = 2.0f; }},
      {"monotone all 0", [](BoosterParams&, FitInput& i) { i.monotone = std::vector<std::int64_t>{0, 0, 0}; }},
      {"n_jobs 1", [](BoosterParams& p, FitInput&) { p.n_jobs = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoosterParams p = params(4);
    // A copy of the plain input, so each case mutates only its own data and starts from the state
    // that produced `want`.
    FitInput i = in;
    c.mutate(p, i);
    const auto r = fit_owned(settings_of(p), std::move(i));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(bytes_of(*r), want);
  }
}

// Data drawn from each loss's own family, with a signal on two features.
FitInput family_input(const char* objective, std::size_t n_rows, std::uint64_t seed) {
  // Starts from the 3-feature numeric input and replaces y; squared error falls through every
  // branch and keeps the sine-plus-step target.
  FitInput in = numeric_input(n_rows, 3, seed);
  // Offsetting the seed by one gives the targets a stream separate from the features drawn with
  // `seed`.
  std::mt19937_64 gen(seed + 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::string o = objective;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double x0 = std::isnan(in.columns[0][r]) ? 0.5 : in.columns[0][r];
    // The signal is -0.5 or 1.0 by x0, plus x1 in [0, 1); for example x0 = 0.8 and x1 = 0.5 give s
    // = 1.5.
    const double s = (x0 > 0.5 ? 1.0 : -0.5) + in.columns[1][r];
    if (o == "logistic") {
      // P(y = 1) is the logistic of 2s; for s = 1.5 this is 1 / (1 + e^-3), about 0.95.
      in.y[r] = unit(gen) < 1.0 / (1.0 + std::exp(-2.0 * s)) ? 1.0f : 0.0f;
    } else if (o == "poisson" || o == "tweedie") {
      std::poisson_distribution<int> pois(std::exp(s));
      // Counts with mean e^s; for tweedie they are scaled by 1.5, so targets are no longer
      // integers.
      in.y[r] = static_cast<float>(pois(gen)) * (o == "tweedie" ? 1.5f : 1.0f);
    } else if (o == "gamma") {
      // Shape 2 and scale e^s / 2 give mean e^s; adding 1e-3 keeps every target strictly positive,
      // as the gamma loss needs.
      std::gamma_distribution<double> gam(2.0, std::exp(s) / 2.0);
      in.y[r] = static_cast<float>(gam(gen)) + 1e-3f;
    }
  }
  return in;
}

// Each objective is fitted with 20 trees on 2000 rows of its own family and checked for its link,
// loss id and rho presence.
TEST(FitOwned, EveryLossLowersTheTrainingDeviance) {
  struct Case {
    const char* objective;
    loss::LossId id;
    loss::Link link;
  };
  const Case cases[] = {
      {"squared_error", loss::LossId::SquaredError, loss::Link::Identity},
      {"logistic", loss::LossId::Logistic, loss::Link::Logit},
      {"poisson", loss::LossId::Poisson, loss::Link::Log},
      {"gamma", loss::LossId::Gamma, loss::Link::Log},
      {"tweedie", loss::LossId::Tweedie, loss::Link::Log},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objective);
    const FitInput in = family_input(c.objective, 2000, 5);
    const auto model = fit_owned(settings_of(params(20, c.objective)), in);
    ASSERT_TRUE(model) << model.error().render();
    EXPECT_EQ(model->link, c.link);
    EXPECT_EQ(model->schema.objective.loss, c.id);
    // Only the tweedie objective records a rho in the schema.
    EXPECT_EQ(model->schema.objective.tweedie_rho.has_value(), c.id == loss::LossId::Tweedie);
    EXPECT_EQ(model->trees.size(), 20u);

    auto l = loss::make_loss(c.id, 1.5f);
    ASSERT_TRUE(l);
    const std::vector<float> w(in.y.size(), 1.0f);
    const std::vector<float> fitted = raw_scores(*model, in.columns);
    // The baseline is the intercept-only prediction: every row at the fitted `f0`.
    const std::vector<float> intercept(in.y.size(), model->f0);
    const auto d1 = (*l)->deviance(in.y, fitted, w);
    const auto d0 = (*l)->deviance(in.y, intercept, w);
    ASSERT_TRUE(d1 && d0);
    // The trees must cut the training deviance to below 95% of the intercept-only deviance.
    EXPECT_LT(*d1, 0.95f * *d0);
  }
}

TEST(FitOwned, ThreadCountDoesNotChangeABit) {
  // Enough rows for several chunks in every parallel kernel.
  FitInput se = numeric_input(140000, 4, 9);
  // One generator draws first the weights and then the exposures, both in [0.2, 2).
  std::mt19937_64 gen(10);
  std::uniform_real_distribution<float> unit(0.2f, 2.0f);
  se.weight = std::vector<float>(se.y.size());
  for (float& v : *se.weight) v = unit(gen);
  FitInput pois = family_input("poisson", 140000, 11);
  pois.exposure = std::vector<float>(pois.y.size());
  for (float& v : *pois.exposure) v = unit(gen);
  struct Case {
    const char* name;
    const FitInput* input;
    const char* objective;
  };
  // One weighted squared-error fit and one poisson fit with exposure, so both the weight and the
  // offset paths run in parallel.
  const Case cases[] = {{"squared error, weighted", &se, nullptr}, {"poisson with exposure", &pois, "poisson"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> first;
    for (const std::uint64_t n_jobs : {1u, 2u, 7u}) {
      BoosterParams p = params(4, c.objective);
      p.n_jobs = n_jobs;
      // Reanchoring is switched on so that its path is covered by the equality check too.
      p.reanchor = true;
      const auto model = fit_owned(settings_of(p), *c.input);
      ASSERT_TRUE(model) << model.error().render();
      ASSERT_EQ(model->trees.size(), 4u);
      // The first thread count's bytes become the reference; 2 and 7 jobs must match them byte for
      // byte.
      if (first.empty()) {
        first = bytes_of(*model);
      } else {
        EXPECT_EQ(bytes_of(*model), first) << "n_jobs " << n_jobs;
      }
    }
  }
}

TEST(FitOwned, MonotoneConstraintHoldsAlongTheFeature) {
  // y rises and falls along x0 (a sine), so an unconstrained fit is not
  // monotone there; x1 adds a step so that trees combine both features.
  const FitInput in = numeric_input(3000, 2, 13);
  std::vector<float> grid;
  // 201 evenly spaced x0 values from 0 to 1 inclusive.
  for (int k = 0; k <= 200; ++k) grid.push_back(static_cast<float>(k) / 200.0f);
  std::vector<std::vector<float>> probe(2);
  // Three blocks of 201 probe rows, one each with x1 fixed at 0.1, 0.5 and 0.9, so monotonicity is
  // checked along x0 at several levels of the other feature.
  for (const float x1 : {0.1f, 0.5f, 0.9f}) {
    for (const float x0 : grid) {
      probe[0].push_back(x0);
      probe[1].push_back(x1);
    }
  }
  struct Case {
    std::int64_t direction;
    bool want_monotone;
  };
  // sin(6x) rises until x is about 0.26 and then falls, so the unconstrained fit (direction 0) is
  // expected to fail the non-decreasing check.
  const Case cases[] = {{1, true}, {-1, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    FitInput i = in;
    i.monotone = std::vector<std::int64_t>{c.direction, 0};
    const auto model = fit_owned(settings_of(params(40)), std::move(i));
    ASSERT_TRUE(model) << model.error().render();
    const std::vector<float> raw = raw_scores(*model, probe);
    bool monotone = true;
    for (std::size_t block = 0; block < 3; ++block) {
      for (std::size_t k = 1; k < grid.size(); ++k) {
        // Pairs are taken only within a block (index block × 201 + k), never across a change of
        // x1.
        const float prev = raw[block * grid.size() + k - 1];
        const float cur = raw[block * grid.size() + k];
        // Direction 0 is checked as non-decreasing, the same test as +1.
        monotone &= c.direction >= 0 ? cur >= prev : cur <= prev;
      }
    }
    EXPECT_EQ(monotone, c.want_monotone);
  }
}

}  // namespace
}  // namespace fq::engine
