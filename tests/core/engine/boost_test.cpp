/*
 * Tests the boosting driver Booster::fit from end to end. Each test builds a binned matrix with
 * the fixture helpers, fits a model, then works out from first principles what the model must hold
 * (base score, Newton leaf values, raw scores) and compares. The helpers column_target, raw_after
 * and bytes_of supply a seeded synthetic target, a replay of the raw scores in the driver's
 * float32 order, and a serialized form for bit-for-bit model comparison. Later groups cover early
 * stopping on carved validation rows and row or column sampling. Other tests pin the order and
 * wording of input errors, the decay formula, the iteration hook, reanchoring and update_raw.
 */
#include "core/engine/boost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/data/exposure.h"
#include "core/engine/early_stop.h"
#include "core/loss/make_loss.h"
#include "core/serialize/model_doc.h"
#include "tests/core/engine/fit_fixture.h"
#include "tests/core/engine/matrix_fixture.h"

namespace fq::engine {
namespace {

using testing::config_with;
using testing::leaf_of;
using testing::make;
using testing::newton_leaves;
using testing::random_matrix;
using testing::spec_with;

// Seeded synthetic target, so each seed always gives the same vector: a linear trend in column 0's
// bin code, a drop of 1 where column 1's bin exceeds 3, and Gaussian noise with sd 0.3.
std::vector<float> column_target(const data::BinnedMatrix& m, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> y(m.n_rows);
  for (std::size_t r = 0; r < y.size(); ++r) {
    // Example before noise: bin 5 in column 0 and bin 4 in column 1 give 0.2 * 5 - 1 = 0.
    y[r] = 0.2f * static_cast<float>(m.data[0][r]) - (m.data[1][r] > 3 ? 1.0f : 0.0f) + noise(gen);
  }
  return y;
}

// Assumes depth-3 trees (8 leaves). The tolerance is a few float ulps, and each failure names its
// leaf.
void expect_leaves(const std::array<float, 8>& got, const std::array<float, 8>& want) {
  for (std::size_t l = 0; l < 8; ++l) EXPECT_FLOAT_EQ(got[l], want[l]) << "leaf " << l;
}

// Raw scores after the first `n` trees, row by row in float32 as the driver
// adds them (every alpha is 1).
std::vector<float> raw_after(const Model& model, const data::BinnedMatrix& m, std::size_t n,
                             const std::vector<float>& offset = {}) {
  // Every row starts at the base score f0, so with n = 0 the result is f0 (plus any offset).
  std::vector<float> raw(m.n_rows, model.f0);
  for (std::size_t r = 0; r < raw.size(); ++r) {
    // An empty offset means no exposure. Otherwise it must hold one entry per row, added before
    // any tree.
    if (!offset.empty()) raw[r] += offset[r];
    // The sum stays in float per tree, not in double, so its rounding matches the driver's and the
    // exact EXPECT_EQ checks built on it can hold.
    for (std::size_t t = 0; t < n; ++t) raw[r] = model.trees[t].tree.leaves[leaf_of(model.trees[t].tree, m, r)] + raw[r];
  }
  return raw;
}

// Encodes with serialize::encode_model. On failure it records a test failure and returns an empty
// vector, so the caller can still compare.
std::vector<std::uint8_t> bytes_of(const Model& m) {
  auto b = serialize::encode_model(m);
  EXPECT_TRUE(b) << b.error().render();
  return b ? *b : std::vector<std::uint8_t>{};
}

// On each dataset no split can pass, so a 10-tree fit must return only the base score and the
// input grids.
TEST(Boost, NoAdmissibleSplitGivesBaseScoreOnly) {
  struct Case {
    const char* name;
    data::BinnedMatrix matrix;
    std::vector<float> y;
    std::optional<std::vector<float>> weight;
    float min_weight_sum_in_leaf = 0.0f;
  };
  // Only axes of at most two bins: nothing is admissible.
  data::BinnedMatrix two_bins = random_matrix(40, {2, 1}, 3);
  // The target cycles 0..6, so a split would have gain if one were allowed. Any lack of trees then
  // comes from the bins or weights, not the target.
  std::vector<float> varied(40);
  for (std::size_t r = 0; r < varied.size(); ++r) varied[r] = static_cast<float>(r % 7);
  // The third case needs weights and a leaf weight floor. The first two leave them at nullopt and
  // 0.
  const std::vector<Case> cases = {
      {"constant target: every gain is 0", random_matrix(40, {6, 9}, 1), std::vector<float>(40, 2.5f), std::nullopt},
      {"axes of at most two bins", two_bins, varied, std::nullopt},
      // 40 rows of weight 0.1 weigh 4 in all: no side can reach 5, although
      // every side holds more than 5 rows.
      {"user weights under the leaf weight floor", random_matrix(40, {6, 9}, 1), varied,
       std::vector<float>(40, 0.1f), 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitSpec spec = spec_with(make(loss::LossId::SquaredError));
    spec.weight = c.weight;
    spec.floor.min_weight_sum_in_leaf = c.min_weight_sum_in_leaf;
    // Ten rounds at rate 0.3 are requested, and none may add a tree.
    const auto model = Booster::fit(config_with(10, 0.3f), c.matrix, c.y, spec);
    ASSERT_TRUE(model) << model.error().render();
    EXPECT_TRUE(model->trees.empty());
    // Every weight is equal, so f0 is the plain mean.
    double sum = 0.0;
    for (const float v : c.y) sum += v;
    // The expected mean is summed and divided in double before narrowing to float, as the driver's
    // result is compared to it.
    EXPECT_FLOAT_EQ(model->f0, static_cast<float>(sum / static_cast<double>(c.y.size())));
    // The model keeps the matrix's bin grids as they are.
    EXPECT_EQ(model->grids, c.matrix.grids);
  }
}

// One round with lambda 2. f0 must equal the exact mean (EXPECT_EQ, not a tolerance). The leaves
// must be the Newton step from the gradients at f0. The assembled metadata is checked as well.
TEST(Boost, OneTreeHoldsTheNewtonStepAndTheModelIsAssembled) {
  const data::BinnedMatrix m = random_matrix(300, {8, 6, 5}, 11);
  const std::vector<float> y = column_target(m, 12);
  Config c = config_with(1, 0.3f);
  c.lambda_ = 2.0f;
  const auto model = Booster::fit(c, m, y, spec_with(make(loss::LossId::SquaredError)));
  ASSERT_TRUE(model) << model.error().render();
  ASSERT_EQ(model->trees.size(), 1u);
  EXPECT_EQ(model->trees[0].alpha, 1.0f);

  double sum = 0.0;
  for (const float v : y) sum += v;
  // Divided in double, then narrowed. Exact equality holds only if the driver takes the same path.
  const auto f0 = static_cast<float>(sum / 300.0);
  EXPECT_EQ(model->f0, f0);
  std::vector<float> g(300), h(300, 1.0f);
  // Squared error at raw = f0 gives g = raw - y and h = 1 for every row.
  for (std::size_t r = 0; r < 300; ++r) g[r] = f0 - y[r];
  // lambda 2.0 matches c.lambda_, and 0.3 is the configured rate.
  expect_leaves(model->trees[0].tree.leaves, newton_leaves(model->trees[0].tree, m, g, h, 2.0, 0.3f));

  // Features unnamed in the matrix get names by index, and each axis from random_matrix is
  // numeric.
  EXPECT_EQ(model->schema.feature_names, (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_EQ(model->schema.feature_kinds, std::vector<data::AxisKind>(3, data::AxisKind::numeric()));
  EXPECT_EQ(model->provenance, m.provenance);
  EXPECT_EQ(model->link, loss::Link::Identity);
  EXPECT_EQ(model->schema.objective, (loss::ObjectiveTag{loss::Link::Identity, loss::LossId::SquaredError, {}}));
  // A plain regression fit is exact-mode, schema version 2, with no correction and no class
  // labels.
  EXPECT_TRUE(model->mode.is_exact());
  EXPECT_EQ(model->schema_version, 2u);
  EXPECT_FALSE(model->correction);
  EXPECT_FALSE(model->schema.class_labels);
}

// learning_rate_at(lr, decay, r) must equal lr / (1 + decay * r) in double from the float lr. For
// example, decay 0.5 at round 4 gives lr / 3. The last case, decay 1 at r = 2^32 - 1, needs
// divisor 2^32, so r + 1 must not wrap in 32 bits.
TEST(Boost, LearningRateDecayFormula) {
  struct Case {
    float lr, decay;
    std::uint32_t r;
    double want;
  };
  // The expected values widen the float 0.1, not the double 0.1, since the function receives a
  // float.
  const double lr = static_cast<double>(0.1f);
  const Case cases[] = {
      {0.1f, 0.0f, 0, lr},          {0.1f, 0.0f, 37, lr},          {0.1f, 1.0f, 0, lr},
      {0.1f, 1.0f, 3, lr / 4.0},    {0.1f, 0.5f, 4, lr / 3.0},     {0.1f, 0.25f, 2, lr / 1.5},
      {0.1f, 1.0f, 4294967295u, lr / 4294967296.0},
  };
  // Exact equality: any other evaluation order or precision fails.
  for (const Case& c : cases) EXPECT_EQ(learning_rate_at(c.lr, c.decay, c.r), c.want) << c.decay << " " << c.r;
}

// Every tree of a decayed squared-error fit is the Newton step at the raw
// scores left by the trees before it, shrunk by that round's rate.
TEST(Boost, DecayedRoundsShrinkEachTreeByItsOwnRate) {
  const data::BinnedMatrix m = random_matrix(400, {10, 7}, 21);
  const std::vector<float> y = column_target(m, 22);
  // Decay 0 is a constant rate, decay 1 the strongest shrink; 0.5 sits between.
  for (const float decay : {0.0f, 1.0f, 0.5f}) {
    SCOPED_TRACE(decay);
    Config c = config_with(4, 0.4f);
    c.learning_rate_decay = decay;
    const auto model = Booster::fit(c, m, y, spec_with(make(loss::LossId::SquaredError)));
    ASSERT_TRUE(model) << model.error().render();
    ASSERT_EQ(model->trees.size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) {
      // Trees 0..t-1 give the raw scores at which tree t's gradients were taken.
      const std::vector<float> raw = raw_after(*model, m, t);
      std::vector<float> g(raw.size()), h(raw.size(), 1.0f);
      for (std::size_t r = 0; r < raw.size(); ++r) g[r] = raw[r] - y[r];
      // For t = 2 and decay 0.5 this is 0.4 / (2 * 0.5 + 1) = 0.2. The default lambda of 1 is
      // passed next.
      const double eta = static_cast<double>(0.4f) / (static_cast<double>(t) * static_cast<double>(decay) + 1.0);
      expect_leaves(model->trees[t].tree.leaves, newton_leaves(model->trees[t].tree, m, g, h, 1.0, eta));
    }
  }
}

// Poisson with exposure: f0 is the intercept alone, while the first tree's
// gradients are taken at f0 + ln(exposure).
TEST(Boost, ExposureOffsetsEnterRawButNotTheBaseScore) {
  const data::BinnedMatrix m = random_matrix(500, {6, 9}, 31);
  std::mt19937_64 gen(32);
  std::uniform_real_distribution<float> expo(0.05f, 2.0f);
  std::vector<float> exposure(500), y(500);
  for (std::size_t r = 0; r < 500; ++r) {
    exposure[r] = expo(gen);
    // The expected count is exposure times 1.5 where column 0's bin exceeds 2, and times 0.4
    // elsewhere.
    std::poisson_distribution<int> pois(exposure[r] * (m.data[0][r] > 2 ? 1.5 : 0.4));
    y[r] = static_cast<float>(pois(gen));
  }
  FitSpec spec = spec_with(make(loss::LossId::Poisson));
  spec.exposure = exposure;
  // Exposure enters only through the spec; the Poisson loss owns the log link.
  const auto model = Booster::fit(config_with(1, 0.5f), m, y, spec);
  ASSERT_TRUE(model) << model.error().render();
  ASSERT_EQ(model->trees.size(), 1u);

  std::vector<float> offset(500);
  double sum_y = 0.0, sum_e = 0.0;
  for (std::size_t r = 0; r < 500; ++r) {
    offset[r] = std::log(exposure[r]);
    sum_y += y[r];
    // exp(offset) is summed, not the exposure itself, so the expected base score passes through
    // the same float log the offsets carry.
    sum_e += std::exp(offset[r]);
  }
  // Poisson intercept: ln(sum y / sum exposure). Example: 300 events over 200 exposure give ln
  // 1.5.
  const auto f0 = static_cast<float>(std::log(sum_y / sum_e));
  EXPECT_EQ(model->f0, f0);
  std::vector<float> g(500), h(500);
  for (std::size_t r = 0; r < 500; ++r) {
    // Log link: mu = exp(f0 + offset), with gradient mu - y and Hessian mu per row.
    const float mu = std::exp(f0 + offset[r]);
    g[r] = mu - y[r];
    h[r] = mu;
  }
  // Poisson's default step cap 0.7f reaches the learner widened to float64.
  expect_leaves(model->trees[0].tree.leaves,
                newton_leaves(model->trees[0].tree, m, g, h, 1.0, 0.5f, static_cast<double>(0.7f)));
}

// Delegates to a real loss and records which gradient operation each round
// asked for.
class CountingLoss final : public loss::Loss {
 public:
  // With force_full true, hessian_depends_on_raw reports true. The driver then recomputes g and h
  // every round, even for squared error.
  CountingLoss(std::shared_ptr<const loss::Loss> inner, bool force_full) : inner_(std::move(inner)), force_full_(force_full) {}
  // The counters are mutable because the Loss interface methods they count in are const.
  mutable int full = 0;
  mutable int reuse = 0;
  // Starts true and is ANDed on each reuse call. It stays true only if every reuse call got a
  // Hessian already sized to the rows.
  mutable bool reuse_saw_kept_hessian = true;

  Status grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> w,
                   loss::GradHess& out) const override {
    ++full;
    return inner_->grad_hess(y, raw, w, out);
  }
  Result<double> init_score(std::span<const float> y, std::span<const float> w,
                            std::optional<std::span<const float>> offset) const override {
    return inner_->init_score(y, w, offset);
  }
  loss::Link link() const override { return inner_->link(); }
  float pred_from_raw(float raw) const override { return inner_->pred_from_raw(raw); }
  Result<float> deviance(std::span<const float> y, std::span<const float> raw,
                         std::span<const float> w) const override {
    return inner_->deviance(y, raw, w);
  }
  // The driver reads this to choose between grad_hess and fill_grad_reusing_hessian after the
  // first round.
  bool hessian_depends_on_raw() const override { return force_full_ || inner_->hessian_depends_on_raw(); }
  Status fill_grad_reusing_hessian(std::span<const float> y, std::span<const float> raw, std::span<const float> w,
                                   loss::GradHess& inout) const override {
    ++reuse;
    // A kept Hessian has one entry per target row, filled by an earlier round.
    reuse_saw_kept_hessian &= inout.h.size() == y.size();
    return inner_->fill_grad_reusing_hessian(y, raw, w, inout);
  }
  loss::MetricId default_metric() const override { return inner_->default_metric(); }
  loss::ObjectiveTag objective_tag() const override { return inner_->objective_tag(); }
  std::optional<float> max_delta_step() const override { return inner_->max_delta_step(); }

 private:
  std::shared_ptr<const loss::Loss> inner_;
  bool force_full_;
};

// Six rounds each. Squared error computes g and h once, then refreshes only g five times. Forcing
// full, or Poisson whose Hessian moves with raw, gives six full calls and no reuse.
TEST(Boost, SquaredErrorRefreshesOnlyGradientsAfterTheFirstRound) {
  const data::BinnedMatrix m = random_matrix(600, {12, 8, 5}, 41);
  const std::vector<float> y = column_target(m, 42);
  std::vector<float> w(600);
  // Weights vary from 0.5 to 3.5, so the kept Hessian carries weights rather than plain ones.
  for (std::size_t r = 0; r < w.size(); ++r) w[r] = 0.5f + static_cast<float>(r % 4);
  struct Case {
    loss::LossId id;
    bool force_full;
    int want_full, want_reuse;
  };
  const Case cases[] = {
      {loss::LossId::SquaredError, false, 1, 5},
      {loss::LossId::SquaredError, true, 6, 0},
      {loss::LossId::Poisson, false, 6, 0},
  };
  // Holds the encoded first squared-error model, against which the forced-full one is compared.
  std::vector<std::uint8_t> se_bytes;
  for (const Case& c : cases) {
    // Tags each case by loss id times 10 plus the force flag.
    SCOPED_TRACE(static_cast<int>(c.id) * 10 + c.force_full);
    auto counting = std::make_shared<CountingLoss>(make(c.id), c.force_full);
    FitSpec spec = spec_with(counting);
    spec.weight = w;
    std::vector<float> target = y;
    if (c.id == loss::LossId::Poisson) {
      // Poisson needs counts of at least 0: shift by 2, then clamp.
      for (float& v : target) v = std::max(0.0f, v + 2.0f);
    }
    const auto model = Booster::fit(config_with(6, 0.3f), m, target, spec);
    ASSERT_TRUE(model) << model.error().render();
    ASSERT_EQ(model->trees.size(), 6u);
    EXPECT_EQ(counting->full, c.want_full);
    EXPECT_EQ(counting->reuse, c.want_reuse);
    EXPECT_TRUE(counting->reuse_saw_kept_hessian);
    if (c.id == loss::LossId::SquaredError) {
      // Refreshing g alone must give the model a full refresh gives.
      if (se_bytes.empty()) {
        se_bytes = bytes_of(*model);
      } else {
        // Equal bytes mean reused and recomputed gradients gave the same model down to the bit.
        EXPECT_EQ(bytes_of(*model), se_bytes);
      }
    }
  }
}

// mutate breaks one or more inputs of a valid baseline. kind and message are the first error
// Booster::fit must report.
struct CheckCase {
  const char* name;
  std::function<void(Config&, FitSpec&, data::BinnedMatrix&, std::vector<float>&)> mutate;
  CoreError::Kind kind;
  std::string message;
};

// Cases with two faults pin the order of checks: config, then spec, then bin codes, then the y,
// weight and exposure lengths, then the empty-row check, then exposure values.
TEST(Boost, InputChecksInOrder) {
  using K = CoreError::Kind;
  const std::vector<CheckCase> cases = {
      {"y too short", [](Config&, FitSpec&, data::BinnedMatrix&, std::vector<float>& y) { y.pop_back(); },
       K::ShapeMismatch, "y len 5 != n_rows 6"},
      {"weight too short", [](Config&, FitSpec& s, data::BinnedMatrix&, std::vector<float>&) { s.weight = std::vector<float>(5, 1.0f); },
       K::ShapeMismatch, "weight len 5 != n_rows 6"},
      {"exposure too long", [](Config&, FitSpec& s, data::BinnedMatrix&, std::vector<float>&) { s.exposure = std::vector<float>(7, 1.0f); },
       K::ShapeMismatch, "exposure len 7 != n_rows 6"},
      {"bin code equal to n_bins", [](Config&, FitSpec&, data::BinnedMatrix& m, std::vector<float>&) { m.data[1][3] = 4; },
       K::InvalidInput, "BinnedMatrix column 1 row 3 bin 4 outside grid n_bins 4"},
      {"y before weight",
       [](Config&, FitSpec& s, data::BinnedMatrix&, std::vector<float>& y) {
         // The weight is also short, but y's length is checked first.
         y.pop_back();
         s.weight = std::vector<float>(5, 1.0f);
       },
       K::ShapeMismatch, "y len 5 != n_rows 6"},
      {"weight before exposure",
       [](Config&, FitSpec& s, data::BinnedMatrix&, std::vector<float>&) {
         s.weight = std::vector<float>(2, 1.0f);
         s.exposure = std::vector<float>(2, 1.0f);
       },
       K::ShapeMismatch, "weight len 2 != n_rows 6"},
      {"matrix before y",
       [](Config&, FitSpec&, data::BinnedMatrix& m, std::vector<float>& y) {
         // Bin 200 is far past the 4-bin grid. The empty y must not be reported first.
         m.data[0][5] = 200;
         y.clear();
       },
       K::InvalidInput, "BinnedMatrix column 0 row 5 bin 200 outside grid n_bins 4"},
      {"spec before matrix",
       [](Config&, FitSpec& s, data::BinnedMatrix& m, std::vector<float>&) {
         // max_order 0 is outside 1..3, and it must win over the bad bin code.
         s.interaction.max_order = 0;
         m.data[0][5] = 200;
       },
       K::InvalidConfig, "interaction.max_order must be in 1..=3, got 0"},
      {"config before spec",
       [](Config& c, FitSpec& s, data::BinnedMatrix&, std::vector<float>&) {
         // n_trees 0 must win over the bad spec.
         c.n_trees = 0;
         s.interaction.max_order = 0;
       },
       K::InvalidConfig, "n_trees must be > 0"},
      {"weight length",
       [](Config&, FitSpec& s, data::BinnedMatrix&, std::vector<float>&) { s.weight = std::vector<float>(1, 1.0f); },
       K::ShapeMismatch, "weight len 1 != n_rows 6"},
      {"no rows at all, before any loss sees the weights",
       [](Config&, FitSpec&, data::BinnedMatrix& m, std::vector<float>& y) {
         // Emptying every column and setting n_rows to 0 keeps all shapes consistent, so only the
         // empty-data check can fire.
         for (auto& column : m.data) column.clear();
         m.n_rows = 0;
         y.clear();
       },
       K::InvalidInput, "the training data has no rows: a fit needs at least one"},
      {"exposure values are checked by the offset",
       [](Config&, FitSpec& s, data::BinnedMatrix&, std::vector<float>&) {
         // The length is correct. The zero at row 2 is caught only when the offset is built from
         // the values.
         s.exposure = std::vector<float>{1, 1, 0, 1, 1, 1};
       },
       K::InvalidInput, "exposure entries must be finite and > 0"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = config_with(3, 0.1f);
    // Poisson is used because it takes exposure and its targets here are counts.
    FitSpec spec = spec_with(make(loss::LossId::Poisson));
    data::BinnedMatrix m;
    // Two 4-bin axes over 6 rows. Every code is below 4, so the baseline passes every check.
    testing::add_axis(m, {1, 2, 3, 0, 1, 2}, 4, 0);
    testing::add_axis(m, {3, 3, 2, 1, 0, 1}, 4, 1);
    std::vector<float> y = {0, 1, 2, 0, 1, 3};
    c.mutate(config, spec, m, y);
    const auto r = Booster::fit(config, m, y, spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// validate_fit_spec checks the interaction settings first, then the credibility floor. It reports
// the first failing field as InvalidConfig, and values print in shortest form (-0.5, -1, NaN).
TEST(Boost, FitSpecValidation) {
  struct Case {
    const char* name;
    std::function<void(FitSpec&)> mutate;
    // An empty message marks a valid spec.
    std::string message;  // empty: valid
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"defaults", [](FitSpec&) {}, ""},
      {"max_order 4", [](FitSpec& s) { s.interaction.max_order = 4; }, "interaction.max_order must be in 1..=3, got 4"},
      {"empty group list", [](FitSpec& s) { s.interaction.groups.emplace(); },
       "interaction groups must be non-empty when set"},
      {"group longer than max_order",
       [](FitSpec& s) {
         s.interaction.max_order = 2;
         // {0, 1, 2} has order 3 over max_order 2 and is reported before the empty third group.
         s.interaction.groups = std::vector<std::vector<std::uint32_t>>{{0, 1}, {0, 1, 2}, {}};
       },
       "interaction group order must be in 1..=2, got 3"},
      {"empty group", [](FitSpec& s) { s.interaction.groups = std::vector<std::vector<std::uint32_t>>{{1}, {}}; },
       "interaction group order must be in 1..=3, got 0"},
      {"beta -0 passes", [](FitSpec& s) { s.interaction.table_budget_beta = -0.0f; }, ""},
      {"beta negative", [](FitSpec& s) { s.interaction.table_budget_beta = -0.5f; },
       "interaction.table_budget_beta must be finite and >= 0, got -0.5"},
      {"beta NaN", [nan](FitSpec& s) { s.interaction.table_budget_beta = nan; },
       "interaction.table_budget_beta must be finite and >= 0, got NaN"},
      {"beta before cells",
       [](FitSpec& s) {
         // Both fields are bad; the beta check comes first.
         s.interaction.table_budget_beta = -1.0f;
         s.interaction.table_budget_cells = 0;
       },
       "interaction.table_budget_beta must be finite and >= 0, got -1"},
      {"cells 0", [](FitSpec& s) { s.interaction.table_budget_cells = 0; }, "interaction.table_budget_cells must be > 0"},
      {"floor after interaction",
       [](FitSpec& s) {
         // The bad path_smooth is never reached, since the interaction check fails first.
         s.floor.path_smooth = -1.0f;
         s.interaction.table_budget_cells = 0;
       },
       "interaction.table_budget_cells must be > 0"},
      {"floor", [](FitSpec& s) { s.floor.min_weight_sum_in_leaf = -2.0f; },
       "CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitSpec s = spec_with(make(loss::LossId::SquaredError));
    c.mutate(s);
    // validate_fit_spec is called on its own, without a fit.
    const Status r = validate_fit_spec(s);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().render();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidConfig);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// The hook sees every iteration that adds a tree, in order; an error it
// returns ends the fit with that error and no model.
TEST(Boost, IterationHookSeesEveryTreeAndCanStopTheFit) {
  // Four rounds at rate 0.2 on 300 rows, first with a recording hook, then with one that fails.
  const data::BinnedMatrix m = random_matrix(300, {9, 6}, 71);
  const std::vector<float> y = column_target(m, 72);
  FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  std::vector<std::pair<std::uint32_t, std::size_t>> seen;
  spec.on_iteration = [&](const IterationReport& r) -> Status {
    // Records the iteration index and the tree count seen at that point.
    seen.emplace_back(r.iteration, r.n_trees);
    return {};
  };
  const auto full = Booster::fit(config_with(4, 0.2f), m, y, spec);
  ASSERT_TRUE(full) << full.error().render();
  // Iteration i reports i + 1 trees, since each of the four rounds adds one.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
  const auto plain = Booster::fit(config_with(4, 0.2f), m, y, spec_with(make(loss::LossId::SquaredError)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(full->trees, plain->trees) << "the hook changes nothing it does not stop";

  spec.on_iteration = [](const IterationReport& r) -> Status {
    // Failing at iteration 1 discards the two trees built so far. The error reaches the caller
    // whole, and CoreError::internal renders with the "internal bug:" prefix.
    if (r.iteration == 1) return fail(CoreError::internal("stopped by the caller"));
    return {};
  };
  const auto stopped = Booster::fit(config_with(4, 0.2f), m, y, spec);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().render(), "internal bug: stopped by the caller");
}

// A dart rate of 0 must change nothing: the encoded models are compared byte for byte.
TEST(Boost, DartAtRateZeroFitsLikeDartOff) {
  const data::BinnedMatrix m = random_matrix(300, {9, 6}, 61);
  const std::vector<float> y = column_target(m, 62);
  Config off = config_with(5, 0.2f);
  Config zero = off;
  zero.booster.dart = Dart{0.0f, true};
  const auto a = Booster::fit(off, m, y, spec_with(make(loss::LossId::SquaredError)));
  const auto b = Booster::fit(zero, m, y, spec_with(make(loss::LossId::SquaredError)));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->trees.size(), 5u);
  EXPECT_EQ(bytes_of(*a), bytes_of(*b));
}

TEST(Boost, ReanchorRestoresTheBalanceOnTheFittingRows) {
  const data::BinnedMatrix m = random_matrix(400, {8, 8}, 71);
  std::mt19937_64 gen(72);
  std::uniform_real_distribution<float> unit(0.1f, 3.0f);
  std::vector<float> w(400), exposure(400), y_count(400), y_label(400);
  for (std::size_t r = 0; r < 400; ++r) {
    w[r] = unit(gen);
    exposure[r] = unit(gen);
    // Count rate per unit exposure is 2 where column 1's bin exceeds 4, and 0.5 otherwise.
    std::poisson_distribution<int> pois(exposure[r] * (m.data[1][r] > 4 ? 2.0 : 0.5));
    y_count[r] = static_cast<float>(pois(gen));
    // unit is uniform on [0.1, 3), so the label is 1 with chance about 0.83 where column 0's bin
    // exceeds 3, and about 0.17 elsewhere.
    y_label[r] = unit(gen) < (m.data[0][r] > 3 ? 2.5f : 0.6f) ? 1.0f : 0.0f;
  }
  struct Case {
    const char* name;
    loss::LossId id;
    std::vector<float> y;
    bool exposure;
    // The balance measure of one raw score: the mean, the rate, the
    // probability.
    double (*measure)(double raw);
  };
  const Case cases[] = {
      {"squared error", loss::LossId::SquaredError, column_target(m, 73), false, [](double x) { return x; }},
      {"poisson with exposure", loss::LossId::Poisson, y_count, true, [](double x) { return std::exp(x); }},
      {"logistic", loss::LossId::Logistic, y_label, false, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
  };
  // A heavy L2 penalty keeps the trees from balancing the totals by
  // themselves, so the imbalance is large without reanchoring.
  Config c = config_with(3, 0.5f);
  // With lambda 500 and three trees, leaves stay near 0. The totals then depend mostly on the base
  // score.
  c.lambda_ = 500.0f;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FitSpec spec = spec_with(make(k.id));
    spec.weight = w;
    std::vector<float> offset;
    if (k.exposure) {
      spec.exposure = exposure;
      // The test rebuilds the driver's log-exposure offsets so raw_after can replay the raw scores
      // with them.
      for (const float e : exposure) offset.push_back(std::log(e));
    }
    // Observed minus predicted total, relative to the observed one.
    auto imbalance = [&](const Model& model) {
      // Replays all kept trees with the offsets to get each row's final raw score.
      const std::vector<float> raw = raw_after(model, m, model.trees.size(), offset);
      double observed = 0.0, predicted = 0.0;
      for (std::size_t r = 0; r < raw.size(); ++r) {
        observed += static_cast<double>(w[r]) * k.y[r];
        predicted += static_cast<double>(w[r]) * k.measure(raw[r]);
      }
      // Scaling by the observed total makes the bound independent of the target's size.
      return (observed - predicted) / std::fabs(observed);
    };
    c.reanchor = false;
    const auto plain = Booster::fit(c, m, k.y, spec);
    c.reanchor = true;
    const auto anchored = Booster::fit(c, m, k.y, spec);
    ASSERT_TRUE(plain && anchored);
    // Reanchoring may change only the base score, never the trees.
    ASSERT_EQ(plain->trees, anchored->trees);
    ASSERT_EQ(plain->trees.size(), 3u);
    EXPECT_GT(std::fabs(imbalance(*plain)), 1e-3);
    // Left over: the float32 rounding of the new base score.
    EXPECT_LT(std::fabs(imbalance(*anchored)), 2e-6);
  }
}

TEST(Boost, RawUpdateFromTheLeafMapEqualsTheTreeWalk) {
  const data::BinnedMatrix m = random_matrix(200000, {7, 5, 9}, 81);
  ObliviousTree t;
  // A hand-built depth-3 tree over axes 2, 0 and 1. The eight leaves are distinct, so a wrong leaf
  // index changes the sum.
  t.splits = {{2, 4, true}, {0, 2, false}, {1, 3, true}};
  t.depth = 3;
  t.leaves = {0.5f, -1.25f, 2.0f, 0.125f, -0.75f, 3.5f, 1e-3f, -2.0f};
  // One byte per row is enough, since a depth-3 tree has 8 leaves.
  std::vector<std::uint8_t> leaf_map(m.n_rows);
  std::vector<float> want(m.n_rows);
  for (std::size_t r = 0; r < m.n_rows; ++r) {
    leaf_map[r] = static_cast<std::uint8_t>(leaf_of(t, m, r));
    want[r] = 0.1f * static_cast<float>(r % 13);
  }
  std::vector<float> from_map = want, from_walk = want;
  // Expected scores, added in float as leaf plus raw, the same order as update_raw.
  for (std::size_t r = 0; r < m.n_rows; ++r) want[r] = t.leaves[leaf_map[r]] + want[r];
  // With the flag set, leaves come from leaf_map. With it cleared and no map, update_raw walks the
  // tree for each row.
  ASSERT_TRUE(update_raw(m, t, leaf_map, true, from_map));
  ASSERT_TRUE(update_raw(m, t, {}, false, from_walk));
  EXPECT_EQ(from_map, want);
  EXPECT_EQ(from_walk, want);

  // 8 is one past the last leaf. update_raw must refuse it with an Internal error.
  leaf_map[123456] = 8;
  const Status bad = update_raw(m, t, leaf_map, true, from_map);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Internal);
}

}  // namespace
}  // namespace fq::engine

namespace fq::engine {
namespace {

// Validation rows whose target runs against the training rows' on the same
// bins: every tree grown on the training rows worsens them, so none is kept
// and the model is its base score.
TEST(BoostEarlyStopping, NoImprovementAtAllKeepsNoTree) {
  // One 5-bin axis whose rows cycle through bins 1, 2 and 3.
  const std::size_t n = 400;
  data::BinnedMatrix m;
  std::vector<std::uint8_t> col(n);
  for (std::size_t r = 0; r < n; ++r) col[r] = static_cast<std::uint8_t>(1 + r % 3);
  testing::add_axis(m, col, 5, 0);
  Config config = config_with(20, 0.5f);
  config.validation_fraction = 0.25f;
  config.early_stopping_rounds = 3;
  const FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  // Carved with the same fraction and seed as the fit, so the test knows which rows are held out.
  const RowSplit split = carve_validation_rows(static_cast<std::uint32_t>(n), 0.25f, spec.seed).value();
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) y[r] = col[r] == 1 ? 1.0f : -1.0f;
  // Training rows get +1 in bin 1 and -1 elsewhere. Held-out rows get the opposite sign, so any
  // tree fit to training worsens validation.
  for (const std::uint32_t r : *split.validation) y[r] = -y[r];
  std::vector<std::size_t> trees_after;
  FitSpec watched = spec;
  watched.on_iteration = [&](const IterationReport& rep) -> Status {
    // The hook sees the tree count before the stop trims it. 1, 2, 3 therefore shows trees were
    // added and later dropped.
    trees_after.push_back(rep.n_trees);
    return {};
  };
  const auto model = Booster::fit(config, m, y, watched);
  ASSERT_TRUE(model) << model.error().render();
  EXPECT_TRUE(model->trees.empty());
  // Three trees without improvement, then the stop.
  EXPECT_EQ(trees_after, (std::vector<std::size_t>{1, 2, 3}));
}

// Patience 1 stops at the first tree that does not improve and removes it;
// the model is the ensemble at the best deviance, and its raw scores are
// rebuilt from it (reanchoring reads them).
TEST(BoostEarlyStopping, PatienceOneRemovesTheTreeThatDidNotImprove) {
  const data::BinnedMatrix m = random_matrix(2000, {12, 9, 7}, 81);
  std::vector<float> y = column_target(m, 82);
  Config config = config_with(200, 0.3f);
  config.validation_fraction = 0.3f;
  config.early_stopping_rounds = 1;
  std::vector<double> deviances;
  FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  spec.on_iteration = [&](const IterationReport& rep) -> Status {
    // Present because a validation fraction is set.
    deviances.push_back(rep.validation_deviance.value());
    return {};
  };
  const auto model = Booster::fit(config, m, y, spec);
  ASSERT_TRUE(model) << model.error().render();
  ASSERT_GE(deviances.size(), 2u);
  ASSERT_LT(deviances.size(), 200u);
  // Every deviance before the last improved on the one before it; the last
  // did not, and its tree is gone.
  for (std::size_t k = 1; k + 1 < deviances.size(); ++k) EXPECT_LT(deviances[k], deviances[k - 1]);
  EXPECT_GE(deviances.back(), deviances[deviances.size() - 2]);
  // The final, non-improving tree is removed.
  EXPECT_EQ(model->trees.size(), deviances.size() - 1);

  // Reanchoring reads the raw scores of the kept trees only: the balance
  // holds for the truncated model over all rows.
  config.reanchor = true;
  // The hook is cleared so the deviances from the first fit are not appended to.
  spec.on_iteration = nullptr;
  const auto anchored = Booster::fit(config, m, y, spec);
  ASSERT_TRUE(anchored);
  std::vector<float> raw(m.n_rows, 0.0f);
  // The kept trees are scored on all 2000 rows, training and held-out alike.
  ASSERT_TRUE(anchored->score_trees(m, std::nullopt, raw));
  double residual = 0.0;
  for (std::size_t r = 0; r < raw.size(); ++r) residual += static_cast<double>(y[r]) - raw[r];
  // For squared error, a balanced model has a mean residual of about 0.
  EXPECT_NEAR(residual / static_cast<double>(raw.size()), 0.0, 1e-5);
}

TEST(BoostEarlyStopping, TwoRowsTrainOneAndValidateOne) {
  data::BinnedMatrix m;
  testing::add_axis(m, {1, 2}, 4, 0);
  Config config = config_with(5, 0.5f);
  // A fraction of 0.5 on two rows leaves one row to train and one to validate.
  config.validation_fraction = 0.5f;
  const auto model = Booster::fit(config, m, std::vector<float>{1.0f, 2.0f}, spec_with(make(loss::LossId::SquaredError)));
  ASSERT_TRUE(model) << model.error().render();
  // One training row offers no split: the fit is its base score.
  EXPECT_TRUE(model->trees.empty());
}

// A sample that finds no split does not end boosting: with one axis offered
// per iteration and four of five axes constant, the iterations that draw a
// constant axis add nothing and the loop goes on.
TEST(BoostSampling, AnIterationWhoseSampleFindsNoSplitAddsNoTreeAndGoesOn) {
  const std::size_t n = 500;
  data::BinnedMatrix m;
  std::vector<std::uint8_t> signal(n);
  for (std::size_t r = 0; r < n; ++r) signal[r] = static_cast<std::uint8_t>(1 + r % 4);
  for (int j = 0; j < 5; ++j) {
    // Only axis 2 varies. The other four hold bin 1 on every row.
    testing::add_axis(m, j == 2 ? signal : std::vector<std::uint8_t>(n, 1), 6, static_cast<data::FeatureId>(j));
  }
  std::vector<float> y(n);
  // The target equals the bin code of axis 2, so any split on it has gain.
  for (std::size_t r = 0; r < n; ++r) y[r] = static_cast<float>(signal[r]);
  Config config = config_with(40, 0.1f);
  // A fraction of 0.01 of five axes leaves one axis per tree.
  config.colsample_bytree = 0.01f;
  std::size_t iterations = 0;
  FitSpec spec = spec_with(make(loss::LossId::SquaredError));
  spec.on_iteration = [&](const IterationReport&) -> Status {
    ++iterations;
    return {};
  };
  const auto model = Booster::fit(config, m, y, spec);
  ASSERT_TRUE(model) << model.error().render();
  // The hook fires on all 40 iterations, even those that add no tree.
  EXPECT_EQ(iterations, 40u);
  EXPECT_GT(model->trees.size(), 0u);
  EXPECT_LT(model->trees.size(), 40u);
  // Only axis 2 can split, so every kept tree's first split uses it.
  for (const ScaledTree& st : model->trees) EXPECT_EQ(st.tree.splits[0].axis, 2u);
}

// The rows of a sample grow the tree; its leaves are then refit over every
// training row. Round 0 of squared error: g = f0 - y, h = 1, so a leaf is
// -sum(g) / (count + lambda) times the learning rate over all rows.
TEST(BoostSampling, SampledTreesHaveLeavesOfAllTrainingRows) {
  const data::BinnedMatrix m = random_matrix(1000, {10, 8}, 91);
  const std::vector<float> y = column_target(m, 92);
  Config config = config_with(1, 0.5f);
  // Row sampling at rate 0.3 chooses which rows grow the tree; the leaves are checked over every
  // row.
  config.mvs_rate = 0.3f;
  const auto model = Booster::fit(config, m, y, spec_with(make(loss::LossId::SquaredError)));
  ASSERT_TRUE(model) << model.error().render();
  ASSERT_EQ(model->trees.size(), 1u);
  const ObliviousTree& t = model->trees[0].tree;
  std::array<double, 8> g{}, count{};
  for (std::size_t r = 0; r < m.n_rows; ++r) {
    const unsigned leaf = leaf_of(t, m, r);
    g[leaf] += static_cast<double>(model->f0 - y[r]);
    count[leaf] += 1.0;
  }
  for (std::size_t l = 0; l < (std::size_t{1} << t.depth); ++l) {
    // With lambda 1 and rate 0.5: a leaf with sum g = -30 over 59 rows gets 30 / 60 * 0.5 = 0.25.
    EXPECT_FLOAT_EQ(t.leaves[l], static_cast<float>(-g[l] / (count[l] + 1.0) * 0.5)) << l;
  }
}

}  // namespace
}  // namespace fq::engine
