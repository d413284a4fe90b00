/*
 * Tests build_booster_settings, which turns a BoosterParams of user options into BoosterSettings
 * or refuses it with a single error. The settings hold the objective, trainer config, bin config,
 * target-statistics config and thread count. The tests check the defaults, the exact message for
 * each bad option, and which check runs first when several options are bad. They also cover how
 * float options narrowed to float32 are judged, and which spellings are accepted once surrounding
 * Unicode white space is stripped and case is folded. Each case starts from a default
 * BoosterParams and changes only what its lambda sets.
 */
#include "core/engine/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <span>
#include <string>

namespace fq::engine {
namespace {

// kNaN and kInf show that non-finite values fail each finiteness check; messages print them as NaN
// and inf.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(BoosterSettings, DefaultsBuildSquaredErrorWithAThousandTrees) {
  auto s = build_booster_settings(BoosterParams{});
  ASSERT_TRUE(s.has_value()) << s.error().render();
  // No Tweedie rho is kept for squared error.
  EXPECT_EQ(s->objective, (Objective{loss::LossId::SquaredError, std::nullopt}));
  EXPECT_EQ(s->config.n_trees, 1000u);
  EXPECT_EQ(s->config.learning_rate, 0.05f);
  EXPECT_EQ(s->config.booster.ensemble.kind, EnsembleSpec::Kind::Single);
  // Default parameters select no MVS sampling.
  EXPECT_FALSE(s->config.mvs_rate.has_value());
  EXPECT_EQ(s->bin, (data::BinConfig{200000, 0, 254, data::BorderFamily::EqualCount}));
  // K-fold target statistics with 5 folds by default.
  EXPECT_EQ(s->ts.leakage, (cat::LeakageScheme{cat::LeakageScheme::Kind::KFold, 5}));
  EXPECT_EQ(s->ts.smooth.kind, cat::Smooth::Kind::Auto);
  EXPECT_EQ(s->ts.target_borders, 16u);
  // Left unset, so no thread count is fixed here.
  EXPECT_FALSE(s->n_jobs.has_value());
}

// set changes a default BoosterParams; message is the full rendered error, kind prefix included.
struct Case {
  std::function<void(BoosterParams&)> set;
  const char* message;
};

// Each case gets its own default params, so the error can only come from what set changed.
void expect_refused(std::span<const Case> cases) {
  for (const auto& c : cases) {
    BoosterParams p;
    c.set(p);
    auto s = build_booster_settings(p);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error().render(), c.message);
  }
}

// One bad option per case; cases with two bad options show which check runs
// first.
TEST(BoosterSettings, RejectsEachBadOptionInOrder) {
  // Where a case sets two bad options, the message names the one checked first. Nesterov and
  // hist_precision come before n_trees, and n_trees before learning_rate. Lambda comes before
  // l1_leaf. Max_bin and min_sum_hessian_in_leaf come before path_smooth. Cat_leakage comes before
  // cat_target, cat_k before cat_min_data_per_group, and cat_min_data_per_group before cat_smooth.
  const Case cases[] = {
      {[](auto& p) { p.nesterov = true; p.n_trees = 0; },
       "invalid config: nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the "
       "momentum-correction step is not yet implemented) \u2014 it is not supported in this release"},
      {[](auto& p) { p.hist_precision = "half"; p.n_trees = 0; },
       "invalid config: hist_precision must be 'full' or 'quantized', got \"half\""},
      {[](auto& p) { p.n_trees = 0; p.learning_rate = 0; }, "invalid config: n_trees must be > 0"},
      {[](auto& p) { p.learning_rate = -0.0f; }, "invalid config: learning_rate must be finite and > 0, got -0"},
      {[](auto& p) { p.learning_rate = kInf; }, "invalid config: learning_rate must be finite and > 0, got inf"},
      {[](auto& p) { p.lambda_ = -1; p.l1_leaf = -1; }, "invalid config: lambda must be finite and >= 0, got -1"},
      {[](auto& p) { p.l1_leaf = kNaN; }, "invalid config: l1_leaf must be finite and >= 0, got NaN"},
      {[](auto& p) { p.min_split_gain = -0.5f; }, "invalid config: min_split_gain must be finite and >= 0, got -0.5"},
      {[](auto& p) { p.max_delta_step = 0.0f; }, "invalid config: max_delta_step must be finite and > 0 when set, got 0"},
      {[](auto& p) { p.subsample = 0.0f; }, "invalid config: MVS rate must be finite and in (0, 1], got 0"},
      {[](auto& p) { p.subsample = kNaN; }, "invalid config: MVS rate must be finite and in (0, 1], got NaN"},
      {[](auto& p) { p.colsample_bytree = 1.5f; }, "invalid config: colsample_bytree must be finite and in (0, 1], got 1.5"},
      {[](auto& p) { p.learning_rate_decay = -1e-3f; },
       "invalid config: learning_rate_decay must be finite and >= 0, got -0.001"},
      {[](auto& p) { p.validation_fraction = 1.0f; }, "invalid config: validation_fraction must be finite and in (0, 1), got 1"},
      {[](auto& p) { p.validation_fraction = 0.2f; p.early_stopping_rounds = 0; },
       "invalid config: early_stopping_rounds must be > 0 when validation_fraction is set"},
      {[](auto& p) { p.leaf_refine_steps = 2; p.leaf_refine_backtracks = 0; },
       "invalid config: leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
      {[](auto& p) { p.ridge_refit_l2 = -1; }, "invalid config: refit l2 must be finite and >= 0, got -1"},
      {[](auto& p) { p.ridge_refit_l2 = 1; p.ridge_refit_max_iter = 0; }, "invalid config: refit max_iter must be > 0"},
      {[](auto& p) { p.n_bags = 3; p.bag_subsample = 0; }, "invalid config: OuterBag bag_subsample must be finite and > 0"},
      {[](auto& p) { p.n_bags = 3; p.cell_refit_base = -1.0; }, "invalid config: OuterBag cell_refit base must be finite and > 0"},
      {[](auto& p) { p.n_bags = 3; p.cell_refit_base = 1.0; p.cell_refit_gamma = -1; },
       "invalid config: OuterBag cell_refit gamma must be finite and >= 0"},
      {[](auto& p) { p.n_bags = 1; p.cell_refit_base = 1.0; },
       "invalid config: OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
      {[](auto& p) { p.dart_drop_rate = 1.0f; }, "invalid config: DART drop_rate must be finite and in [0, 1), got 1"},
      {[](auto& p) { p.random_strength = kNaN; }, "invalid config: random_strength must be finite and >= 0, got NaN"},
      {[](auto& p) { p.max_bin = 1; p.path_smooth = -1; }, "invalid config: max_bin must be >= 2, got 1"},
      {[](auto& p) { p.max_bin = 255; }, "invalid config: max_bin must be <= 254, got 255"},
      {[](auto& p) { p.min_sum_hessian_in_leaf = -1; p.path_smooth = -1; },
       "invalid config: CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got -1"},
      {[](auto& p) { p.min_weight_sum_in_leaf = kInf; },
       "invalid config: CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got inf"},
      {[](auto& p) { p.path_smooth = -2; }, "invalid config: CredibilityFloor.path_smooth must be finite and >= 0, got -2"},
      {[](auto& p) { p.cat_leakage = "bogus"; p.cat_target = "bogus"; },
       "invalid config: cat_leakage must be 'kfold', 'ordered', or 'loo', got \"bogus\""},
      {[](auto& p) { p.cat_target = " Median "; }, "invalid config: cat_target must be 'mean' or 'log_mean', got \"median\""},
      // Only the ends are stripped, and a zero-width space is not white space.
      {[](auto& p) { p.hist_precision = "\u00a0full\u00a0f64\u00a0"; },
       "invalid config: hist_precision must be 'full' or 'quantized', got \"full\u00a0f64\""},
      {[](auto& p) { p.hist_precision = "full\u200b"; },
       "invalid config: hist_precision must be 'full' or 'quantized', got \"full\u200b\""},
      {[](auto& p) { p.cat_leakage = "ordered"; p.cat_n_perms = 0; },
       "invalid config: Ordered target statistics require n_perms > 0"},
      {[](auto& p) { p.cat_k = 1; p.cat_min_data_per_group = -1; }, "invalid config: KFold target statistics require k >= 2, got 1"},
      {[](auto& p) { p.cat_min_data_per_group = -1; p.cat_smooth = -1; },
       "invalid config: min_data_per_group must be finite and >= 0, got -1"},
      {[](auto& p) { p.cat_smooth = kNaN; }, "invalid config: Smooth::Fixed m must be finite and >= 0, got NaN"},
      {[](auto& p) { p.objective = " poisson"; }, "invalid config: unknown objective ` poisson`"},
      {[](auto& p) { p.objective = "tweedie"; p.tweedie_rho = 2.0f; }, "invalid config: Tweedie rho must be in (1, 2) exclusive, got 2"},
      {[](auto& p) { p.objective = "tweedie"; p.tweedie_rho = kNaN; }, "invalid config: Tweedie rho must be in (1, 2) exclusive, got NaN"},
      {[](auto& p) { p.n_jobs = 0; }, "invalid config: n_jobs must be >= 1 when set"},
  };
  // These cases also show further rules. -0 fails a > 0 check and is printed with its sign.
  // Subsample is checked as the MVS rate. Max_delta_step is checked only when set, and 0 fails.
  // Tweedie rho must lie strictly between 1 and 2. Setting cat_smooth selects Fixed smoothing.
  // cat_target is printed trimmed and lower-cased, while an unknown objective is quoted as given,
  // leading space kept.
  expect_refused(cases);
}

// A positive float32 option that the conversion flushes to zero is refused
// as zero would be, but the message shows the value given; one that
// float32 holds as a subnormal is kept.
TEST(BoosterSettings, FlushedToZeroShowsTheGivenValue) {
  const std::string tiny = "0." + std::string(49, '0') + "1";  // 1e-50 written out
  // The expected tail: the value as written, then a note that float32 held it as 0.
  const std::string flushed = " " + tiny + " (0 as float32)";
  // 1e-50 is below the smallest positive float32 subnormal, so each of these narrows to 0 and
  // fails its check.
  const Case cases[] = {
      {[](auto& p) { p.learning_rate = 1e-50; }, "learning_rate must be finite and > 0, got"},
      {[](auto& p) { p.max_delta_step = 1e-50; }, "max_delta_step must be finite and > 0 when set, got"},
      {[](auto& p) { p.subsample = 1e-50; }, "MVS rate must be finite and in (0, 1], got"},
      {[](auto& p) { p.colsample_bytree = 1e-50; }, "colsample_bytree must be finite and in (0, 1], got"},
      {[](auto& p) { p.validation_fraction = 1e-50; }, "validation_fraction must be finite and in (0, 1), got"},
  };
  for (const Case& c : cases) {
    BoosterParams p;
    c.set(p);
    auto s = build_booster_settings(p);
    ASSERT_FALSE(s.has_value()) << c.message;
    // The full message is the kind prefix, the check's text, then the value as given.
    EXPECT_EQ(s.error().render(), std::string("invalid config: ") + c.message + flushed);
  }
  BoosterParams subnormal;
  // 1e-40 is below the smallest normal float32 but within subnormal range. It narrows to a nonzero
  // value and passes.
  subnormal.learning_rate = 1e-40;
  const auto kept = build_booster_settings(subnormal);
  ASSERT_TRUE(kept.has_value()) << kept.error().render();
  EXPECT_EQ(kept->config.learning_rate, static_cast<float>(1e-40));
  // -0 is zero as given: nothing was flushed.
  BoosterParams negative_zero;
  negative_zero.learning_rate = -0.0;
  EXPECT_EQ(build_booster_settings(negative_zero).error().render(),
            "invalid config: learning_rate must be finite and > 0, got -0");
}

// Two bad options in different checks: the message is the earlier check's.
TEST(BoosterSettings, AcrossChecksTheEarlierOneWins) {
  // Together with the cases above, these pin the check order. N_trees comes before max_bin, and
  // the CredibilityFloor checks before the categorical ones. Categorical options come before the
  // objective, and the objective and Tweedie rho before n_jobs. Subsample comes before
  // colsample_bytree. Leaf refinement comes before ridge refit and random_strength, ridge refit
  // before OuterBag, OuterBag before DART, and DART before random_strength.
  const Case cases[] = {
      {[](auto& p) { p.n_trees = 0; p.max_bin = 1; }, "invalid config: n_trees must be > 0"},
      {[](auto& p) { p.path_smooth = -1; p.cat_leakage = "bogus"; },
       "invalid config: CredibilityFloor.path_smooth must be finite and >= 0, got -1"},
      {[](auto& p) { p.min_sum_hessian_in_leaf = kNaN; p.cat_k = 1; },
       "invalid config: CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got NaN"},
      {[](auto& p) { p.cat_min_data_per_group = -1; p.objective = "bogus"; },
       "invalid config: min_data_per_group must be finite and >= 0, got -1"},
      {[](auto& p) { p.cat_target = "bogus"; p.objective = "tweedie"; p.tweedie_rho = 3.0f; },
       "invalid config: cat_target must be 'mean' or 'log_mean', got \"bogus\""},
      {[](auto& p) { p.objective = "bogus"; p.n_jobs = 0; }, "invalid config: unknown objective `bogus`"},
      {[](auto& p) { p.objective = "tweedie"; p.tweedie_rho = 1.0f; p.n_jobs = 0; },
       "invalid config: Tweedie rho must be in (1, 2) exclusive, got 1"},
      {[](auto& p) { p.subsample = 0.0f; p.colsample_bytree = 0.0f; },
       "invalid config: MVS rate must be finite and in (0, 1], got 0"},
      {[](auto& p) { p.leaf_refine_steps = 1; p.leaf_refine_backtracks = 0; p.ridge_refit_l2 = -1; },
       "invalid config: leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
      {[](auto& p) { p.leaf_refine_steps = 1; p.leaf_refine_backtracks = 0; p.random_strength = -1; },
       "invalid config: leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
      {[](auto& p) { p.ridge_refit_l2 = 1; p.ridge_refit_max_iter = 0; p.n_bags = 1; p.cell_refit_base = 1.0; },
       "invalid config: refit max_iter must be > 0"},
      {[](auto& p) { p.n_bags = 2; p.bag_subsample = kInf; p.dart_drop_rate = 1.0f; },
       "invalid config: OuterBag bag_subsample must be finite and > 0"},
      {[](auto& p) { p.n_bags = 1; p.cell_refit_base = 1.0; p.dart_drop_rate = -0.5f; },
       "invalid config: OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
      {[](auto& p) { p.dart_drop_rate = kNaN; p.random_strength = -1; },
       "invalid config: DART drop_rate must be finite and in [0, 1), got NaN"},
  };
  // The OuterBag messages, unlike most, carry no value, so an infinite bag_subsample gets the same
  // text as a zero one.
  expect_refused(cases);
}

TEST(BoosterSettings, AcceptedSpellingsAndQuietOptions) {
  // set changes a default BoosterParams, holds checks one field of the result, and what labels a
  // failure.
  struct Ok {
    std::function<void(BoosterParams&)> set;
    std::function<bool(const BoosterSettings&)> holds;
    const char* what;
  };
  using loss::LossId;
  // Objective names ignore case, with L2 and Binary-LogLoss accepted. A Tweedie rho is kept only
  // for tweedie, so gamma drops a rho of 7 that would fail the range check. Option words lose
  // leading and trailing white space of many Unicode kinds, such as no-break, ideographic, ogham
  // and line separators. F64 and qhist are accepted beside full and quantized.
  const Ok cases[] = {
      {[](auto& p) { p.objective = "Binary-LogLoss"; }, [](auto& s) { return s.objective.loss == LossId::Logistic; }, "logistic"},
      {[](auto& p) { p.objective = "L2"; }, [](auto& s) { return s.objective.loss == LossId::SquaredError; }, "l2"},
      {[](auto& p) { p.objective = "tweedie"; p.tweedie_rho = 1.2f; },
       [](auto& s) { return s.objective == Objective{LossId::Tweedie, 1.2f}; }, "tweedie"},
      {[](auto& p) { p.objective = "gamma"; p.tweedie_rho = 7.0f; },
       [](auto& s) { return s.objective == Objective{LossId::Gamma, std::nullopt}; }, "rho ignored unless tweedie"},
      {[](auto& p) { p.hist_precision = " Quantized\t"; },
       [](auto& s) { return s.config.hist_precision == HistPrecision::Quantized; }, "quantized"},
      {[](auto& p) { p.hist_precision = "F64"; }, [](auto& s) { return s.config.hist_precision == HistPrecision::Full; }, "f64"},
      {[](auto& p) { p.hist_precision = "FULL\u00a0"; },
       [](auto& s) { return s.config.hist_precision == HistPrecision::Full; }, "no-break space"},
      {[](auto& p) { p.hist_precision = "\u3000\u2028qhist\u202f\u0085"; },
       [](auto& s) { return s.config.hist_precision == HistPrecision::Quantized; }, "ideographic space, separators"},
      {[](auto& p) { p.cat_target = "\u1680\u2000Log_Mean\u200a\u205f \n"; },
       [](auto& s) { return s.ts.target == cat::CatTarget::LogMean; }, "ogham and en quad to hair space"},
      {[](auto& p) { p.cat_leakage = "\u2029\t\u00a0Ordered\u2009"; },
       [](auto& s) { return s.ts.leakage.kind == cat::LeakageScheme::Kind::Ordered; }, "mixed blanks"},
      {[](auto& p) { p.subsample = 1.0f; }, [](auto& s) { return !s.config.mvs_rate; }, "subsample 1"},
      {[](auto& p) { p.subsample = 2.0f; }, [](auto& s) { return !s.config.mvs_rate; }, "subsample 2"},
      {[](auto& p) { p.subsample = 0.5f; }, [](auto& s) { return s.config.mvs_rate == 0.5f; }, "subsample 0.5"},
      {[](auto& p) { p.mvs_min_rows = 0; }, [](auto& s) { return s.config.mvs_min_rows == 1u; }, "mvs_min_rows 0"},
      {[](auto& p) { p.cell_refit_base = 1.0; }, [](auto& s) { return s.config.booster.ensemble.kind == EnsembleSpec::Kind::Single; },
       "cell refit without bags"},
      {[](auto& p) { p.n_bags = 2; p.cell_refit_base = 1.0; },
       [](auto& s) { return s.config.booster.ensemble.cell_refit == CellRefit{1.0, 2.0}; }, "cell refit"},
      {[](auto& p) { p.cat_leakage = "Leave_One_Out"; p.cat_k = 0; },
       [](auto& s) { return s.ts.leakage.kind == cat::LeakageScheme::Kind::LeaveOneOut; }, "loo ignores k"},
      {[](auto& p) { p.cat_target = "log"; }, [](auto& s) { return s.ts.target == cat::CatTarget::LogMean; }, "log target"},
      {[](auto& p) { p.cat_smooth = 0.0f; }, [](auto& s) { return s.ts.smooth == cat::Smooth{cat::Smooth::Kind::Fixed, 0.0f}; },
       "fixed smooth"},
      {[](auto& p) { p.lambda_ = -0.0f; p.path_smooth = -0.0f; }, [](auto&) { return true; }, "negative zero passes"},
      {[](auto& p) { p.n_jobs = 3; }, [](auto& s) { return s.n_jobs == 3u; }, "n_jobs"},
  };
  // The later cases show quiet adjustments. A subsample of 1 or more turns MVS sampling off
  // instead of failing, and an mvs_min_rows of 0 becomes 1. Cell_refit_base with default bagging
  // leaves a Single ensemble. Leave-one-out ignores cat_k, log means log_mean, and cat_smooth 0
  // gives Fixed smoothing with m 0. -0 passes the >= 0 checks. With two bags the cell refit comes
  // out as {1.0, 2.0}.
  for (const auto& c : cases) {
    BoosterParams p;
    c.set(p);
    auto s = build_booster_settings(p);
    // gtest renders the streamed error only when the assertion fails, that is, when s holds an
    // error.
    ASSERT_TRUE(s.has_value()) << c.what << ": " << s.error().render();
    EXPECT_TRUE(c.holds(*s)) << c.what;
  }
}

}  // namespace
}  // namespace fq::engine
