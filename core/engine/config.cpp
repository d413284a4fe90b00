/*
 * Turns the booster's options into a checked `BoosterSettings`. `build_booster_settings` copies
 * each option into the core records, narrowing float64 values to float32 and noting in a
 * `GivenValues` any that flushed from nonzero to zero. It then runs each record's `validate` in
 * turn and returns at the first failure. The hist_precision, cat_target and cat_leakage parsers
 * strip white space at both ends and lower-case ASCII before matching a list of accepted
 * spellings. Objective names are only lower-cased, with '-' mapped to '_'.
 */
#include "core/engine/config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/format.h"

namespace fq::engine {
namespace {

// The UTF-8 encodings of the Unicode White_Space code points. Each starts
// with an ASCII or a lead byte, never a continuation byte, so a match at
// either end of valid UTF-8 is always a whole code point.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0",  // U+0085, U+00A0
    "\xE1\x9A\x80",          // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",  // U+2028, U+2029, U+202F
    "\xE2\x81\x9F", "\xE3\x80\x80",                 // U+205F, U+3000
};

// Returns the byte length of the first table entry that prefixes `s`, or 0 when none does; 0 is
// what ends the stripping loop in `normalize_text`.
std::size_t leading_space(std::string_view s) {
  for (std::string_view w : kWhiteSpace) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Mirror of `leading_space` for the end of `s`; 0 ends the trailing loop.
std::size_t trailing_space(std::string_view s) {
  for (std::string_view w : kWhiteSpace) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string normalize_text(std::string_view s) {
  // Removes one code point per pass and re-tests after each removal, so a run of mixed white space
  // is removed whole. An all-white-space input leaves an empty view after the first loop, and the
  // second then finds nothing.
  for (std::size_t n = leading_space(s); n > 0; n = leading_space(s)) s.remove_prefix(n);
  for (std::size_t n = trailing_space(s); n > 0; n = trailing_space(s)) s.remove_suffix(n);
  std::string out(s);
  // Only ASCII A-Z is lowered; every byte of a multi-byte UTF-8 sequence is 0x80 or above, so
  // those bytes fall outside the range and stay as they are.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Exact, case-sensitive comparison, so callers match only after normalizing.
bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// NaN fails both tests and infinity fails `isfinite`. -0.0f passes, because -0.0f >= 0.0f is true.
bool finite_nonneg(float v) { return std::isfinite(v) && v >= 0.0f; }

}  // namespace

// Stores only a flush. A zero that was asked for, or a value still nonzero as float32, stores
// nothing. For example, given -1e-50 narrows to -0.0f, which equals 0.0f, so it is kept and a
// message can show -1e-50.
void GivenValues::note(const float& field, double given) {
  if (field == 0.0f && given != 0.0) flushed_.emplace_back(&field, given);
}

// Linear search by address; the first entry for the field wins. A field never noted prints its
// float32 value.
std::string GivenValues::show(const float& field) const {
  for (const auto& [at, given] : flushed_) {
    if (at == &field) return fmt::cat(given, " (0 as float32)");
  }
  return fmt::f32(field);
}

// The first failing check is returned, so a config with several bad options reports only the
// earliest in this order. The `!(x > 0.0f)` tests refuse NaN as well as zero and negatives, since
// every comparison with NaN is false.
Status Config::validate(const GivenValues& given) const {
  const auto nonneg = [&](const char* name, const float& v) -> Status {
    if (finite_nonneg(v)) return {};
    return fail(CoreError::invalid_config(fmt::cat(name, " must be finite and >= 0, got ", given.show(v))));
  };
  if (n_trees == 0) return fail(CoreError::invalid_config("n_trees must be > 0"));
  // A learning rate that flushed to zero is refused here, and `given.show` prints the caller's
  // float64 rather than 0.
  if (!std::isfinite(learning_rate) || !(learning_rate > 0.0f)) {
    return fail(CoreError::invalid_config(
        fmt::cat("learning_rate must be finite and > 0, got ", given.show(learning_rate))));
  }
  FQ_TRY(nonneg("lambda", lambda_));
  FQ_TRY(nonneg("l1_leaf", l1_leaf));
  FQ_TRY(nonneg("min_split_gain", min_split_gain));
  // An unset max_delta_step passes; a set one must be strictly positive.
  if (max_delta_step && (!std::isfinite(*max_delta_step) || !(*max_delta_step > 0.0f))) {
    return fail(CoreError::invalid_config(
        fmt::cat("max_delta_step must be finite and > 0 when set, got ", given.show(*max_delta_step))));
  }
  if (mvs_rate) {
    const float& r = *mvs_rate;
    // NaN is already refused by the first two tests, so `r > 1.0f` only bounds the top: the
    // accepted range is (0, 1] with 1 included.
    if (!std::isfinite(r) || !(r > 0.0f) || r > 1.0f) {
      return fail(CoreError::invalid_config(fmt::cat("MVS rate must be finite and in (0, 1], got ", given.show(r))));
    }
    // Checked only while MVS sampling is on.
    if (mvs_min_rows == 0) return fail(CoreError::invalid_config("MVS min_rows must be > 0"));
  }
  if (!std::isfinite(colsample_bytree) || !(colsample_bytree > 0.0f) || colsample_bytree > 1.0f) {
    return fail(CoreError::invalid_config(
        fmt::cat("colsample_bytree must be finite and in (0, 1], got ", given.show(colsample_bytree))));
  }
  FQ_TRY(nonneg("learning_rate_decay", learning_rate_decay));
  if (validation_fraction) {
    const float& v = *validation_fraction;
    // `!(v < 1.0f)` excludes 1 itself, so validation can never take every row.
    if (!std::isfinite(v) || !(v > 0.0f) || !(v < 1.0f)) {
      return fail(CoreError::invalid_config(
          fmt::cat("validation_fraction must be finite and in (0, 1), got ", given.show(v))));
    }
    // A positive patience is required only when validation rows will exist.
    if (early_stopping_rounds == 0) {
      return fail(CoreError::invalid_config("early_stopping_rounds must be > 0 when validation_fraction is set"));
    }
  }
  // Backtracks are required only when refinement steps are on.
  if (leaf_refine_steps > 0 && leaf_refine_backtracks == 0) {
    return fail(CoreError::invalid_config("leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"));
  }
  // The booster's own checks run last, after every scalar option has passed.
  return booster.validate();
}

// Unlike the other parsers, this does not strip white space, so " poisson" is unknown.
// 'Binary-LogLoss' becomes 'binary_logloss' and selects Logistic.
Result<Objective> Objective::parse(std::optional<std::string_view> name, float tweedie_rho) {
  std::string n(name.value_or("squared_error"));
  for (char& c : n) {
    if (c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  using loss::LossId;
  if (one_of(n, {"squared_error", "squarederror", "regression", "l2"})) return Objective{LossId::SquaredError, {}};
  if (one_of(n, {"logistic", "log_loss", "binary_logloss", "classifier"})) return Objective{LossId::Logistic, {}};
  if (n == "poisson") return Objective{LossId::Poisson, {}};
  if (n == "gamma") return Objective{LossId::Gamma, {}};
  if (n == "tweedie") {
    // Written as a negated range so a NaN rho also fails. Rho is checked and kept only for
    // Tweedie; every other loss returns with no rho.
    if (!(tweedie_rho > 1.0f && tweedie_rho < 2.0f)) {
      return fail(CoreError::invalid_config(fmt::cat("Tweedie rho must be in (1, 2) exclusive, got ", tweedie_rho)));
    }
    return Objective{LossId::Tweedie, tweedie_rho};
  }
  // The message shows the normalized name, not the caller's text.
  return fail(CoreError::invalid_config(fmt::cat("unknown objective `", n, "`")));
}

Result<HistPrecision> parse_hist_precision(std::optional<std::string_view> text) {
  if (!text) return HistPrecision::Full;
  const std::string t = normalize_text(*text);
  if (one_of(t, {"full", "f64", "fullf64"})) return HistPrecision::Full;
  if (one_of(t, {"quantized", "qhist", "i32", "quantizedi32"})) return HistPrecision::Quantized;
  return fail(CoreError::invalid_config(fmt::cat("hist_precision must be 'full' or 'quantized', got ", fmt::quoted(t))));
}

Result<cat::CatTarget> parse_cat_target(std::optional<std::string_view> text) {
  if (!text) return cat::CatTarget::Mean;
  const std::string t = normalize_text(*text);
  if (one_of(t, {"mean", "rate"})) return cat::CatTarget::Mean;
  if (one_of(t, {"log_mean", "logmean", "log"})) return cat::CatTarget::LogMean;
  return fail(CoreError::invalid_config(fmt::cat("cat_target must be 'mean' or 'log_mean', got ", fmt::quoted(t))));
}

Result<cat::LeakageScheme> parse_cat_leakage(std::optional<std::string_view> text, std::uint32_t n_perms,
                                             std::uint32_t k) {
  using Kind = cat::LeakageScheme::Kind;
  // Without text the scheme is KFold with `k`. `n_perms` is used only by Ordered, and LeaveOneOut
  // stores 0.
  if (!text) return cat::LeakageScheme{Kind::KFold, k};
  const std::string t = normalize_text(*text);
  if (one_of(t, {"kfold", "k_fold", "crossfit", "cross_fit"})) return cat::LeakageScheme{Kind::KFold, k};
  if (t == "ordered") return cat::LeakageScheme{Kind::Ordered, n_perms};
  if (one_of(t, {"loo", "leaveoneout", "leave_one_out"})) return cat::LeakageScheme{Kind::LeaveOneOut, 0};
  return fail(CoreError::invalid_config(
      fmt::cat("cat_leakage must be 'kfold', 'ordered', or 'loo', got ", fmt::quoted(t))));
}

Result<BoosterSettings> build_booster_settings(const BoosterParams& p) {
  // Nesterov is refused before any other option is read, so it hides any other bad option in the
  // same call.
  if (p.nesterov) {
    return fail(CoreError::invalid_config(
        "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the momentum-correction "
        "step is not yet implemented) \u2014 it is not supported in this release"));
  }
  // A bad precision returns before any record is filled.
  FQ_ASSIGN_OR_RETURN(const HistPrecision precision, parse_hist_precision(p.hist_precision));

  BoosterSettings s;
  Config& c = s.config;
  GivenValues given;
  // Every float32 option is narrowed here, once, to nearest.
  const auto narrow = [&](float& field, double value) {
    field = static_cast<float>(value);
    given.note(field, value);
  };
  const auto narrow_optional = [&](std::optional<float>& field, const std::optional<double>& value) {
    if (!value) return;
    // Emplaced first so the noted address is the value inside the optional, the same object
    // `validate` later passes to `show`.
    field.emplace();
    narrow(*field, *value);
  };
  // Outer bagging is set only when n_bags > 0; otherwise bag_subsample and the cell refit options
  // are ignored.
  if (p.n_bags > 0) {
    c.booster.ensemble.kind = EnsembleSpec::Kind::OuterBag;
    c.booster.ensemble.n_bags = p.n_bags;
    narrow(c.booster.ensemble.bag_subsample, p.bag_subsample);
    if (p.cell_refit_base) c.booster.ensemble.cell_refit = CellRefit{*p.cell_refit_base, p.cell_refit_gamma};
  }
  if (p.ridge_refit_l2) {
    // Cast directly rather than through `narrow`, so these values are not recorded in `given`.
    c.booster.ridge_refit = RidgeRefit{static_cast<float>(*p.ridge_refit_l2), p.ridge_refit_max_iter, std::nullopt};
  }
  if (p.dart_drop_rate) c.booster.dart = Dart{static_cast<float>(*p.dart_drop_rate), true};
  narrow(c.booster.random_strength, p.random_strength);
  c.reanchor = p.reanchor;
  narrow_optional(c.max_delta_step, p.max_delta_step);
  narrow_optional(c.validation_fraction, p.validation_fraction);
  // A rate of 1 or more samples every row, so sampling stays off; NaN is not
  // >= 1 and turns it on (to be refused by validation).
  if (p.subsample && !(static_cast<float>(*p.subsample) >= 1.0f)) narrow_optional(c.mvs_rate, p.subsample);
  // Raises a caller's 0 to 1, so the MVS min_rows check cannot fail for settings built here.
  c.mvs_min_rows = std::max<std::uint32_t>(p.mvs_min_rows, 1);
  c.n_trees = p.n_trees;
  narrow(c.learning_rate, p.learning_rate);
  narrow(c.lambda_, p.lambda_);
  narrow(c.l1_leaf, p.l1_leaf);
  narrow(c.min_split_gain, p.min_split_gain);
  narrow(c.colsample_bytree, p.colsample_bytree);
  narrow(c.learning_rate_decay, p.learning_rate_decay);
  c.early_stopping_rounds = p.early_stopping_rounds;
  c.hist_precision = precision;
  c.leaf_refine_steps = p.leaf_refine_steps;
  c.leaf_refine_backtracks = p.leaf_refine_backtracks;
  // Runs while every noted field is still at the address recorded in `given`.
  FQ_TRY(c.validate(given));

  // Only max_bin comes from the caller; the other bin fields are fixed here.
  s.bin = data::BinConfig{200000, 0, p.max_bin, data::BorderFamily::EqualCount};
  FQ_TRY(s.bin.validate());

  // The floor's float fields are cast directly and are not noted in `given`.
  s.floor = CredibilityFloor{p.min_data_in_leaf, static_cast<float>(p.min_sum_hessian_in_leaf),
                             static_cast<float>(p.min_weight_sum_in_leaf), static_cast<float>(p.path_smooth)};
  FQ_TRY(s.floor.validate());

  // Leakage is parsed before target, and each returns at its first failure.
  FQ_ASSIGN_OR_RETURN(s.ts.leakage, parse_cat_leakage(p.cat_leakage, p.cat_n_perms, p.cat_k));
  FQ_ASSIGN_OR_RETURN(s.ts.target, parse_cat_target(p.cat_target));
  // Without cat_smooth the default-constructed `Smooth` is kept.
  s.ts.smooth = p.cat_smooth ? cat::Smooth{cat::Smooth::Kind::Fixed, static_cast<float>(*p.cat_smooth)} : cat::Smooth{};
  s.ts.target_borders = 16;
  s.ts.one_hot_max_size = 2;
  s.ts.min_data_per_group = static_cast<float>(p.cat_min_data_per_group);
  FQ_TRY(s.ts.validate());

  // Parsed after every record has validated, so a bad objective is reported only when all earlier
  // options pass.
  FQ_ASSIGN_OR_RETURN(s.objective, Objective::parse(p.objective, static_cast<float>(p.tweedie_rho)));

  if (p.n_jobs) {
    // An explicit 0 is refused; an unset n_jobs leaves `s.n_jobs` empty.
    if (*p.n_jobs == 0) return fail(CoreError::invalid_config("n_jobs must be >= 1 when set"));
    s.n_jobs = *p.n_jobs;
  }
  s.max_interaction_order = p.max_interaction_order;
  s.seed = p.seed;
  return s;
}

}  // namespace fq::engine
