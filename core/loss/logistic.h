// Logistic loss: two-class log-odds raw scores, probabilities as predictions.
//
// Targets may be soft labels anywhere in [0, 1]; the range is checked by the
// initial score, the deviance and the fused pass, not by grad_hess. The
// sigmoid is the overflow-free form of objective.h; the deviance clamps the
// probability into [1e-12, 1 - 1e-12] so a confident wrong row costs at most
// 2 · w · ln(1e12). Large inputs run through the chunked kernels.
#pragma once

#include <memory>

#include "core/loss/loss.h"

namespace fq::loss {

class Logistic final : public Loss {
 public:
  Status grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                   GradHess& out) const override;
  // Offsets must be finite but do not enter the logistic initial score.
  Result<double> init_score(std::span<const float> y, std::span<const float> weight,
                            std::optional<std::span<const float>> offset) const override;
  Link link() const override { return Link::Logit; }
  float pred_from_raw(float raw) const override { return sigmoid(raw); }
  Result<float> deviance(std::span<const float> y, std::span<const float> raw,
                         std::span<const float> weight) const override;
  Result<float> grad_hess_and_deviance(std::span<const float> y, std::span<const float> raw,
                                       std::span<const float> weight, GradHess& out) const override;
  MetricId default_metric() const override { return MetricId{MetricId::Kind::LogisticDeviance}; }
  ObjectiveTag objective_tag() const override { return ObjectiveTag{Link::Logit, LossId::Logistic, std::nullopt}; }
};

std::unique_ptr<Loss> make_logistic();

}  // namespace fq::loss
