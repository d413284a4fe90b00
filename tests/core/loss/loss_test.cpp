// The conventions every loss shares: row validation and its order, length
// checks, zero rows and zero weights, the per-loss constants, and gradients
// and hessians against finite differences of an independent deviance.
#include "core/loss/loss.h"

#include <gtest/gtest.h>

#include "tests/core/loss/loss_fixture.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/loss/log_link.h"
#include "core/loss/logistic.h"
#include "core/loss/squared_error.h"

namespace fq::loss {
namespace {

using namespace fq::loss::testing;

// Pairs a display name with a factory. The name is used in expected messages and to pick per-loss
// expectations.
struct NamedLoss {
  std::string name;
  std::function<std::unique_ptr<Loss>()> make;
};

// The Tweedie factory returns a result because rho can be rejected, so it is unwrapped here with
// rho 1.5. LossConstants indexes its expected table in this same order.
std::vector<NamedLoss> all_losses() {
  return {
      {"squared-error", make_squared_error},
      {"logistic", make_logistic},
      {"poisson", make_poisson},
      {"gamma", make_gamma},
      {"tweedie", [] { return std::move(*make_tweedie(1.5f)); }},
  };
}


// y = 1 is in range for every loss, so only the shared checks can fire.
struct RowCase {
  const char* what;
  Vec y, raw, w;
  std::string expected;  // "{loss}" is replaced by the display name; "" means accepted
};

// Replaces every "{loss}" placeholder, restarting the search from the front after each
// replacement.
std::string with_name(std::string text, const std::string& name) {
  const std::string key = "{loss}";
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), name);
  return text;
}

// The expected text for a weight of −1e-30 is fixed notation: "-0.", then 29 zeros, then "1", i.e.
// the 30th decimal place, not scientific notation.
const std::string kMinus1e30 = "-0." + std::string(29, '0') + "1";

// Within a row the checks run y, then raw, then weight. "First bad row wins" shows rows are
// scanned in order: row 1's NaN raw is reported before row 2's NaN y. −0.0 is an accepted weight,
// but even −1e-30 is rejected.
std::vector<RowCase> row_cases() {
  return {
      {"valid", {1, 1}, {0, 0.5f}, {1, 2}, ""},
      {"nan y", {1, kNaN}, {0, 0}, {1, 1}, "{loss} y[1] must be finite, got NaN"},
      {"inf y", {kInf, 1}, {0, 0}, {1, 1}, "{loss} y[0] must be finite, got inf"},
      {"-inf y", {1, -kInf}, {0, 0}, {1, 1}, "{loss} y[1] must be finite, got -inf"},
      {"inf raw", {1, 1}, {0, kInf}, {1, 1}, "{loss} raw[1] must be finite, got inf"},
      {"nan raw", {1, 1}, {kNaN, 0}, {1, 1}, "{loss} raw[0] must be finite, got NaN"},
      {"y before raw", {kNaN}, {kInf}, {-1}, "{loss} y[0] must be finite, got NaN"},
      {"raw before weight", {1}, {-kInf}, {-1}, "{loss} raw[0] must be finite, got -inf"},
      {"first bad row wins", {1, 1, kNaN}, {0, kNaN, 0}, {1, 1, 1}, "{loss} raw[1] must be finite, got NaN"},
      {"negative zero weight", {1, 1}, {0, 0}, {-0.0f, 1}, ""},
      {"tiny negative weight", {1, 1}, {0, 0}, {1, -1e-30f}, "{loss} weight[1] must be finite and >= 0, got " + kMinus1e30},
      {"nan weight", {1}, {0}, {kNaN}, "{loss} weight[0] must be finite and >= 0, got NaN"},
      {"inf weight", {1}, {0}, {kInf}, "{loss} weight[0] must be finite and >= 0, got inf"},
  };
}

TEST(LossRows, SharedValidationInOrderForEveryOperation) {
  for (const NamedLoss& nl : all_losses()) {
    const auto loss = nl.make();
    for (const RowCase& c : row_cases()) {
      // An empty expectation means the call must succeed, which message_of reports as "<ok>".
      const std::string expected = c.expected.empty() ? "<ok>" : with_name(c.expected, nl.name);
      GradHess gh;
      // All four operations must give the same text for each case, so every entry point applies
      // the same row validation.
      EXPECT_EQ(message_of(loss->grad_hess(c.y, c.raw, c.w, gh)), expected) << nl.name << ": " << c.what;
      EXPECT_EQ(message_of(loss->deviance(c.y, c.raw, c.w)), expected) << nl.name << ": " << c.what;
      EXPECT_EQ(message_of(loss->grad_hess_and_deviance(c.y, c.raw, c.w, gh)), expected) << nl.name << ": " << c.what;
      EXPECT_EQ(message_of(loss->fill_grad_reusing_hessian(c.y, c.raw, c.w, gh)), expected) << nl.name << ": " << c.what;
      if (!c.expected.empty()) {
        // The message was already compared above; here only the error kind is checked, through
        // grad_hess.
        EXPECT_EQ(loss->grad_hess(c.y, c.raw, c.w, gh).error().kind(), CoreError::Kind::InvalidInput);
      }
    }
  }
}

// Logistic checks all offsets before the rows (its own test).
TEST(LossRows, InitScoreChecksYWeightThenOffset) {
  struct InitCase {
    const char* what;
    Vec y, w, offset;
    std::string expected;
  };
  // Each case makes everything after the reported field invalid too. This pins the order y, then
  // weight, then offset for every loss except logistic.
  const std::vector<InitCase> cases{
      {"nan y", {1, kNaN}, {1, 1}, {0, 0}, "{loss} y[1] must be finite, got NaN"},
      {"y before weight", {kInf}, {-1}, {kNaN}, "{loss} y[0] must be finite, got inf"},
      {"weight before offset", {1}, {-1}, {kNaN}, "{loss} weight[0] must be finite and >= 0, got -1"},
      {"offset", {1, 1}, {1, 1}, {0, -kInf}, "{loss} offset[1] must be finite, got -inf"},
  };
  for (const NamedLoss& nl : all_losses()) {
    if (nl.name == "logistic") continue;
    const auto loss = nl.make();
    for (const InitCase& c : cases) {
      EXPECT_EQ(message_of(loss->init_score(c.y, c.w, std::span<const float>(c.offset))), with_name(c.expected, nl.name))
          << nl.name << ": " << c.what;
    }
  }
}

// Squared error has its own shape texts; the others name the loss and the
// operation, raw before weight, weight before offset.
std::string shape_text(const std::string& loss, const std::string& op, std::size_t y, std::size_t raw, std::size_t w) {
  if (loss == "squared-error") {
    return op + ": y=" + std::to_string(y) + ", raw=" + std::to_string(raw) + ", weight=" + std::to_string(w);
  }
  // Non-squared-error losses report a raw length mismatch first; the weight length is named only
  // when raw matches y.
  if (raw != y) return loss + " " + op + ": y=" + std::to_string(y) + ", raw=" + std::to_string(raw);
  return loss + " " + op + ": y=" + std::to_string(y) + ", weight=" + std::to_string(w);
}

TEST(LossShapes, LengthsAreCheckedBeforeRows) {
  // The rows are invalid too: the length check must come first.
  const Vec y2{kNaN, kNaN}, y3{kNaN, kNaN, kNaN}, y1{kNaN};
  struct ShapeCase {
    const Vec* raw;
    const Vec* w;
  };
  // With y of length 2, the pairs are: raw long with weight matching; raw matching with weight
  // short; raw short with weight long. The last case proves raw is reported before weight.
  const std::vector<ShapeCase> cases{{&y3, &y2}, {&y2, &y1}, {&y1, &y3}};
  for (const NamedLoss& nl : all_losses()) {
    const auto loss = nl.make();
    for (const ShapeCase& c : cases) {
      GradHess gh;
      const auto check = [&](const auto& result, const std::string& op) {
        ASSERT_FALSE(result.has_value()) << nl.name << " " << op;
        EXPECT_EQ(result.error().kind(), CoreError::Kind::ShapeMismatch);
        EXPECT_EQ(result.error().message(), shape_text(nl.name, op, 2, c.raw->size(), c.w->size()));
      };
      check(loss->grad_hess(y2, *c.raw, *c.w, gh), "grad_hess");
      check(loss->deviance(y2, *c.raw, *c.w), "deviance");
      // For the fused call only logistic, Poisson and Tweedie name their own operation; squared
      // error and gamma report "grad_hess".
      const bool fused_op = nl.name == "logistic" || nl.name == "poisson" || nl.name == "tweedie";
      check(loss->grad_hess_and_deviance(y2, *c.raw, *c.w, gh), fused_op ? "grad_hess_and_deviance" : "grad_hess");
      // The reuse-hessian call names "grad(reuse-h)" for squared error and "grad_hess" for the
      // others.
      check(loss->fill_grad_reusing_hessian(y2, *c.raw, *c.w, gh),
            nl.name == "squared-error" ? "grad(reuse-h)" : "grad_hess");
    }
    // init_score: weight first, then offset.
    const auto init = [&](const Vec& w, const Vec& off) {
      return message_of(loss->init_score(y2, w, std::span<const float>(off)));
    };
    const std::string prefix = nl.name == "squared-error" ? "" : nl.name + " ";
    // A weight of length 3 fails before the offset of length 1 is looked at.
    EXPECT_EQ(init(y3, y1), prefix + "init_score: y=2, weight=3");
    EXPECT_EQ(init(y2, y1), prefix + "init_score: y=2, offset=1");
    // Without offsets, the short weight alone still yields ShapeMismatch.
    EXPECT_EQ(loss->init_score(y2, y1, std::nullopt).error().kind(), CoreError::Kind::ShapeMismatch);
  }
}

struct ZeroWeightTexts {
  std::string init;
  std::string deviance;
};

// Each family words the zero-weight failure differently. Only the log-link losses' init text
// speaks of Σ w·e and exposure.
ZeroWeightTexts zero_weight_texts(const std::string& loss) {
  if (loss == "squared-error") {
    return {"squared-error init_score: all-zero (or non-positive) weights",
            "squared-error deviance: all-zero (or non-positive) weights"};
  }
  if (loss == "logistic") return {"logistic init_score: all-zero weights", "logistic deviance: all-zero weights"};
  return {loss + " init_score: non-positive \u03a3 w\u00b7e (all-zero weights or non-positive exposure)",
          loss + " deviance: all-zero weights"};
}

TEST(LossWeights, ZeroRowsFillNothingAndHaveNoScore) {
  for (const NamedLoss& nl : all_losses()) {
    const auto loss = nl.make();
    const Vec none;
    GradHess gh;
    // The buffers are pre-filled with stale, unequal sizes. A successful zero-row call must leave
    // both empty, so grad_hess resizes its output rather than keeping old entries.
    gh.g.assign(5, 3.0f);
    gh.h.assign(4, 3.0f);
    ASSERT_TRUE(loss->grad_hess(none, none, none, gh).has_value()) << nl.name;
    EXPECT_TRUE(gh.g.empty());
    EXPECT_TRUE(gh.h.empty());
    const ZeroWeightTexts texts = zero_weight_texts(nl.name);
    // With no rows the total weight is 0, so init_score and both deviance calls fail while
    // grad_hess succeeds.
    EXPECT_EQ(message_of(loss->init_score(none, none, std::nullopt)), texts.init) << nl.name;
    EXPECT_EQ(message_of(loss->deviance(none, none, none)), texts.deviance) << nl.name;
    EXPECT_EQ(message_of(loss->grad_hess_and_deviance(none, none, none, gh)), texts.deviance) << nl.name;
  }
}

TEST(LossWeights, AllZeroWeightsGiveZeroGradientsAndFlooredHessians) {
  for (const NamedLoss& nl : all_losses()) {
    const auto loss = nl.make();
    // The weights include −0.0, which is valid, and all three weights are zero.
    const Vec y{1, 0.5f, 1}, raw{0.25f, -2, 3}, w{0, -0.0f, 0};
    GradHess gh;
    ASSERT_TRUE(loss->grad_hess(y, raw, w, gh).has_value()) << nl.name;
    ASSERT_EQ(gh.g.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(gh.g[i], 0.0f) << nl.name << " row " << i;
      // Each gradient is scaled by w = 0; each hessian would also be 0 but is raised to the 1e-16
      // floor.
      EXPECT_EQ(gh.h[i], 1e-16f) << nl.name << " row " << i;
    }
    const ZeroWeightTexts texts = zero_weight_texts(nl.name);
    EXPECT_EQ(message_of(loss->init_score(y, w, std::nullopt)), texts.init) << nl.name;
    EXPECT_EQ(message_of(loss->deviance(y, raw, w)), texts.deviance) << nl.name;
    EXPECT_EQ(loss->deviance(y, raw, w).error().kind(), CoreError::Kind::InvalidInput);
  }
}

TEST(LossConstants, TagsLinksMetricsAndLeafConstants) {
  using K = MetricId::Kind;
  struct Expected {
    Link link;
    LossId id;
    std::optional<float> rho;
    K metric;
    std::optional<float> max_delta_step;
    bool hessian_depends_on_raw;
  };
  // Rows line up with all_losses by index k. Only Poisson sets max_delta_step (0.7), only Tweedie
  // carries rho, and only squared error has a hessian independent of raw.
  const std::vector<Expected> expected{
      {Link::Identity, LossId::SquaredError, std::nullopt, K::SquaredError, std::nullopt, false},
      {Link::Logit, LossId::Logistic, std::nullopt, K::LogisticDeviance, std::nullopt, true},
      {Link::Log, LossId::Poisson, std::nullopt, K::PoissonDeviance, 0.7f, true},
      {Link::Log, LossId::Gamma, std::nullopt, K::GammaDeviance, std::nullopt, true},
      {Link::Log, LossId::Tweedie, 1.5f, K::TweedieDeviance, std::nullopt, true},
  };
  const auto losses = all_losses();
  for (std::size_t k = 0; k < losses.size(); ++k) {
    const auto loss = losses[k].make();
    const Expected& e = expected[k];
    EXPECT_EQ(loss->link(), e.link) << losses[k].name;
    EXPECT_EQ(loss->objective_tag(), (ObjectiveTag{e.link, e.id, e.rho})) << losses[k].name;
    EXPECT_EQ(loss->default_metric().kind, e.metric) << losses[k].name;
    EXPECT_EQ(loss->max_delta_step(), e.max_delta_step) << losses[k].name;
    EXPECT_EQ(loss->hessian_depends_on_raw(), e.hessian_depends_on_raw) << losses[k].name;
    EXPECT_EQ(loss->hessian_floor(), 1e-16f) << losses[k].name;
  }
  // The Tweedie default metric carries the same rho.
  EXPECT_EQ(make_tweedie(1.5f).value()->default_metric().tweedie_rho, 1.5f);
}

TEST(LossConstants, PredFromRawIsTheInverseLink) {
  const auto se = make_squared_error();
  const auto logistic = make_logistic();
  const auto poisson = make_poisson();
  EXPECT_EQ(se->pred_from_raw(-123.5f), -123.5f);
  EXPECT_EQ(logistic->pred_from_raw(0.0f), 0.5f);
  EXPECT_EQ(logistic->pred_from_raw(100.0f), 1.0f);  // 1 / (1 + e^-30) rounds to 1
  const float e30 = std::exp(-30.0f);
  // Raw −100 is clamped to −30 before the exponential.
  EXPECT_EQ(logistic->pred_from_raw(-100.0f), e30 / (1.0f + e30));
  // Raw 40 is clamped to 30 before exp, so the result is the float32 value of e^30.
  EXPECT_EQ(poisson->pred_from_raw(40.0f), 10686474223616.0f);  // float32 e^30
  EXPECT_EQ(make_gamma()->pred_from_raw(0.0f), 1.0f);
  // Tweedie's prediction is clamped at −30 too.
  EXPECT_EQ(make_tweedie(1.2f).value()->pred_from_raw(-40.0f), std::exp(-30.0f));
}

TEST(LossAggregate, DefaultSumsTheScratchGradientsPerLeaf) {
  const auto poisson = make_poisson();
  // At raw 0, μ = 1: g = (1 - y) · w = [1, -2, -1, 0], h = w = [1, 2, 0.5, 4].
  const Vec y{0, 2, 3, 1}, raw(4, 0.0f), w{1, 2, 0.5f, 4};
  // Pairs run up to the shorter list: (0,4), (2,4), (1,0), (2,1). Row 3 is left unpaired, and row
  // 2 is listed twice, once for each of two leaves.
  const std::vector<std::uint32_t> rows{0, 2, 1, 2, 3};  // one pair more than leaf
  const std::vector<std::uint8_t> leaf{4, 4, 0, 1};
  GradHess scratch;
  auto sums = poisson->grad_hess_aggregate(y, raw, w, rows, leaf, scratch);
  ASSERT_TRUE(sums.has_value());
  LeafSums expected;
  // Leaf 4 gets rows 0 and 2: g = 1 + (−1) = 0 and h = 1 + 0.5.
  expected.g[4] = 1 - 1;
  expected.h[4] = 1 + 0.5;
  expected.g[0] = -2;
  expected.h[0] = 2;
  expected.g[1] = -1;
  expected.h[1] = 0.5;
  EXPECT_EQ(sums->g, expected.g);
  EXPECT_EQ(sums->h, expected.h);
  // The scratch holds the gradient of every row in row order, including row 3, which is listed
  // nowhere.
  EXPECT_EQ(scratch.g, (Vec{1, -2, -1, 0}));

  const auto failure = [&](std::vector<std::uint32_t> r, std::vector<std::uint8_t> l, const Vec& yy) {
    auto res = poisson->grad_hess_aggregate(yy, raw, w, r, l, scratch);
    return res ? std::string("<ok>") : res.error().render();
  };
  // Row 4 is past the four rows, so the escaped row is reported before the bad leaf id 8. Next,
  // valid rows with leaf id 8 trip the leaf check.
  EXPECT_EQ(failure({4}, {8}, y), "internal bug: grad_hess_aggregate gradient row escaped");
  EXPECT_EQ(failure({1, 3}, {2, 8}, y), "internal bug: grad_hess_aggregate leaf id escaped");
  // Every row is validated, listed or not.
  EXPECT_EQ(failure({0}, {0}, Vec{0, 1, kNaN, 1}), "invalid input: poisson y[2] must be finite, got NaN");
}

// Reference deviances in float64 with the exact exponential, independent of
// the code under test. Their derivatives in raw are c·g and c·h, with c = 1
// for squared error (0.5·Σ w r²) and c = 2 for the others (unit deviances
// carry a factor 2): e.g. Poisson d/dx 2w(y ln(y/e^x) - y + e^x) = 2w(e^x - y).
double ref_deviance(const std::string& loss, double y, double x, double w, double rho) {
  if (loss == "squared-error") return 0.5 * w * (x - y) * (x - y);
  if (loss == "logistic") {
    // The exact sigmoid is used without a clamp; the test points stay well inside ±30.
    const double p = 1.0 / (1.0 + std::exp(-x));
    const double a = y > 0 ? y * std::log(y / p) : 0.0;
    const double b = y < 1 ? (1 - y) * std::log((1 - y) / (1 - p)) : 0.0;
    return 2 * w * (a + b);
  }
  const double mu = std::exp(x);
  if (loss == "poisson") return 2 * w * ((y > 0 ? y * std::log(y / mu) : 0.0) - (y - mu));
  if (loss == "gamma") return 2 * w * (y / mu - 1 - std::log(y / mu));
  // For Tweedie the y^(2−rho) term is taken as 0 when y = 0.
  const double y_pow = y > 0 ? std::pow(y, 2 - rho) : 0.0;
  return 2 * w *
         (y_pow / ((1 - rho) * (2 - rho)) - y * std::exp((1 - rho) * x) / (1 - rho) +
          std::exp((2 - rho) * x) / (2 - rho));
}

TEST(LossDerivatives, GradientAndHessianMatchFiniteDifferencesOfTheDeviance) {
  struct Point {
    float y, x, w;
  };
  const std::vector<Point> points{{1, 0, 1}, {0.25f, 1.5f, 2}, {3, -0.7f, 0.5f}, {0.5f, 2.5f, 1}, {0.9f, -3, 4}};
  const std::vector<Point> zero_y{{0, 0.3f, 1.5f}, {0, -2, 1}};
  for (const NamedLoss& nl : all_losses()) {
    // The rho loop matters only for Tweedie; every other loss breaks out after the first pass.
    for (const float rho : {1.5f, 1.2f}) {
      std::unique_ptr<Loss> loss = nl.name == "tweedie" ? std::move(*make_tweedie(rho)) : nl.make();
      const double c = nl.name == "squared-error" ? 1.0 : 2.0;
      std::vector<Point> cases = points;
      // Gamma skips y = 0 because its deviance takes ln(y/μ).
      if (nl.name != "gamma") cases.insert(cases.end(), zero_y.begin(), zero_y.end());
      for (Point p : cases) {
        // Logistic targets above 1 are cut to 1; the point with y = 3 becomes a hard positive.
        if (nl.name == "logistic" && p.y > 1) p.y = 1;
        const auto d = [&](double x) { return ref_deviance(nl.name, p.y, x, p.w, rho); };
        const double x = p.x;
        const double eps = 1e-3;
        // Central differences of the deviance are divided by c to bring them to the scale of g and
        // h, for example c = 2 for Poisson.
        const double d1 = (d(x + eps) - d(x - eps)) / (2 * eps) / c;
        const double d2 = (d(x + eps) - 2 * d(x) + d(x - eps)) / (eps * eps) / c;
        GradHess gh;
        const Vec y{p.y}, raw{p.x}, w{p.w};
        ASSERT_TRUE(loss->grad_hess(y, raw, w, gh).has_value());
        const std::string where = nl.name + " rho " + std::to_string(rho) + " y " + std::to_string(p.y) + " x " +
                                  std::to_string(p.x);
        // The tolerance grows with |d1| and with the deviance itself, which bounds the
        // cancellation error in the difference quotient.
        EXPECT_NEAR(gh.g[0], d1, 2e-5 * (1 + std::fabs(d1) + d(x))) << where;
        EXPECT_NEAR(gh.h[0], d2, 2e-4 * (1 + std::fabs(d2))) << where;
        auto dev = loss->deviance(y, raw, w);
        ASSERT_TRUE(dev.has_value()) << where;
        // The loss's own deviance is compared with the float64 reference directly.
        EXPECT_NEAR(*dev, d(x), 1e-5 * (1 + d(x))) << where;
      }
      if (nl.name != "tweedie") break;
    }
  }
}

}  // namespace
}  // namespace fq::loss
