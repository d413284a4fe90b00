// The validated fitting configuration a booster holds, and the one place
// where the booster's 41 options become core records, checked in a fixed
// order so a bad option fails when the booster is created, not mid-fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/boosters.h"
#include "core/cat/ts_config.h"
#include "core/constraints.h"
#include "core/data/grid.h"
#include "core/error.h"
#include "core/engine/options.h"
#include "core/loss/objective.h"

namespace fq::engine {

// The float64 a caller gave for a float32 option whose conversion flushed it
// from a nonzero value to zero: "got 0" would misreport a positive request,
// so refusals show the given value instead. Keyed by the address of the
// float32 field, which is only read while the record is in place.
class GivenValues {
 public:
  // Remembers `given` for `field` when narrowing it gave zero and it was
  // not zero.
  void note(const float& field, double given);
  // The text a message shows for `field`: the float32 value, or the given
  // value with a note that it is zero as float32.
  std::string show(const float& field) const;

 private:
  std::vector<std::pair<const float*, double>> flushed_;
};

enum class HistPrecision : std::uint8_t { Full = 0, Quantized = 1 };

struct Config {
  BoosterConfig booster;  // ensemble, ridge refit, DART, Nesterov, random_strength
  bool reanchor = false;
  std::optional<float> max_delta_step;
  std::optional<float> validation_fraction;
  std::optional<float> mvs_rate;  // MVS row sampling on when set
  std::uint32_t mvs_min_rows = 1;
  std::uint32_t n_trees = 1000;
  float learning_rate = 0.05f;
  float lambda_ = 1.0f;
  float l1_leaf = 0.0f;
  float min_split_gain = 0.0f;
  float colsample_bytree = 1.0f;
  float learning_rate_decay = 0.0f;
  std::uint32_t early_stopping_rounds = 50;
  HistPrecision hist_precision = HistPrecision::Full;
  std::uint8_t leaf_refine_steps = 0;
  std::uint8_t leaf_refine_backtracks = 4;

  // The checks in their fixed order. `given` holds the caller's values of
  // float32 options that the conversion flushed to zero, so that a refusal
  // names what was given.
  Status validate(const GivenValues& given = {}) const;
  bool operator==(const Config&) const = default;
};

// The single-output objective a booster fits.
struct Objective {
  loss::LossId loss = loss::LossId::SquaredError;
  std::optional<float> tweedie_rho;  // Tweedie only

  // `name` has every "-" replaced by "_" and is lower-cased (not stripped);
  // none means squared error. Tweedie's rho is validated here.
  static Result<Objective> parse(std::optional<std::string_view> name, float tweedie_rho);
  bool operator==(const Objective&) const = default;
};

// Text options are stripped of surrounding whitespace and lower-cased (ASCII)
// before matching; none selects the default.
Result<HistPrecision> parse_hist_precision(std::optional<std::string_view> text);
Result<cat::CatTarget> parse_cat_target(std::optional<std::string_view> text);
Result<cat::LeakageScheme> parse_cat_leakage(std::optional<std::string_view> text, std::uint32_t n_perms,
                                             std::uint32_t k);

// What a booster keeps; immutable once built, read by every fit.
struct BoosterSettings {
  Config config;
  Objective objective;
  data::BinConfig bin;
  CredibilityFloor floor;
  cat::TsConfig ts;
  std::uint8_t max_interaction_order = 3;
  std::uint64_t seed = 0;
  std::optional<std::uint64_t> n_jobs;
};

Result<BoosterSettings> build_booster_settings(const BoosterParams& p);

}  // namespace fq::engine
