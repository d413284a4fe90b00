// The log-link losses: Poisson (counts), Gamma (positive severities) and
// Tweedie (non-negative amounts that may be zero, power rho in (1, 2)).
//
// The raw score is the logarithm of the mean; offsets carry the logarithm of
// an exposure, so the fitted mean is exposure × exp(tree scores). Every
// exponential is taken of a clamped argument (objective.h), so no row
// overflows before its g and h are checked. The target range (y >= 0, y > 0
// for Gamma) is checked by the initial score, the deviance and the fused pass,
// not by grad_hess. Large inputs run through the chunked kernels; Poisson and
// Tweedie fuse gradients and deviance into one pass, Gamma runs two.
#pragma once

#include <memory>

#include "core/loss/loss.h"

namespace fq::loss {

class Poisson final : public Loss {
 public:
  Status grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                   GradHess& out) const override;
  Result<double> init_score(std::span<const float> y, std::span<const float> weight,
                            std::optional<std::span<const float>> offset) const override;
  Link link() const override { return Link::Log; }
  float pred_from_raw(float raw) const override { return exp_clamped(raw); }
  Result<float> deviance(std::span<const float> y, std::span<const float> raw,
                         std::span<const float> weight) const override;
  Result<float> grad_hess_and_deviance(std::span<const float> y, std::span<const float> raw,
                                       std::span<const float> weight, GradHess& out) const override;
  MetricId default_metric() const override { return MetricId{MetricId::Kind::PoissonDeviance}; }
  ObjectiveTag objective_tag() const override { return ObjectiveTag{Link::Log, LossId::Poisson, std::nullopt}; }
  // A Poisson leaf in a region of zero counts would otherwise step towards
  // -inf; the cap is a float32 option like the user's.
  std::optional<float> max_delta_step() const override { return 0.7f; }
};

class Gamma final : public Loss {
 public:
  Status grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                   GradHess& out) const override;
  Result<double> init_score(std::span<const float> y, std::span<const float> weight,
                            std::optional<std::span<const float>> offset) const override;
  Link link() const override { return Link::Log; }
  float pred_from_raw(float raw) const override { return exp_clamped(raw); }
  Result<float> deviance(std::span<const float> y, std::span<const float> raw,
                         std::span<const float> weight) const override;
  MetricId default_metric() const override { return MetricId{MetricId::Kind::GammaDeviance}; }
  ObjectiveTag objective_tag() const override { return ObjectiveTag{Link::Log, LossId::Gamma, std::nullopt}; }
};

class Tweedie final : public Loss {
 public:
  // rho must lie strictly between 1 and 2 (NaN is refused).
  static Result<Tweedie> create(float rho);

  float rho() const { return rho_; }

  Status grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                   GradHess& out) const override;
  Result<double> init_score(std::span<const float> y, std::span<const float> weight,
                            std::optional<std::span<const float>> offset) const override;
  Link link() const override { return Link::Log; }
  float pred_from_raw(float raw) const override { return exp_clamped(raw); }
  Result<float> deviance(std::span<const float> y, std::span<const float> raw,
                         std::span<const float> weight) const override;
  Result<float> grad_hess_and_deviance(std::span<const float> y, std::span<const float> raw,
                                       std::span<const float> weight, GradHess& out) const override;
  MetricId default_metric() const override { return MetricId{MetricId::Kind::TweedieDeviance, rho_}; }
  ObjectiveTag objective_tag() const override { return ObjectiveTag{Link::Log, LossId::Tweedie, rho_}; }

 private:
  explicit Tweedie(float rho) : rho_(rho) {}
  float rho_;
};

std::unique_ptr<Loss> make_poisson();
std::unique_ptr<Loss> make_gamma();
Result<std::unique_ptr<Loss>> make_tweedie(float rho);

}  // namespace fq::loss
