// Squared error: identity link, g = (raw - y) · w and the weight as hessian.
//
// The hessian does not depend on the raw score, so the driver may keep h
// from the first round and refresh only g (`fill_grad_reusing_hessian`).
// Every operation runs sequentially on the calling thread; the deviance is
// half the weighted residual sum of squares, not divided by Σ w.
#pragma once

#include <memory>

#include "core/loss/loss.h"

namespace fq::loss {

class SquaredError final : public Loss {
 public:
  Status grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                   GradHess& out) const override;
  Result<double> init_score(std::span<const float> y, std::span<const float> weight,
                            std::optional<std::span<const float>> offset) const override;
  Link link() const override { return Link::Identity; }
  float pred_from_raw(float raw) const override { return raw; }
  Result<float> deviance(std::span<const float> y, std::span<const float> raw,
                         std::span<const float> weight) const override;
  // Works on the listed rows only and leaves `scratch` untouched.
  Result<LeafSums> grad_hess_aggregate(std::span<const float> y, std::span<const float> raw,
                                       std::span<const float> weight, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf, GradHess& scratch) const override;
  bool hessian_depends_on_raw() const override { return false; }
  // Keeps h when it already has one entry per row; otherwise a full grad_hess.
  Status fill_grad_reusing_hessian(std::span<const float> y, std::span<const float> raw,
                                   std::span<const float> weight, GradHess& inout) const override;
  MetricId default_metric() const override { return MetricId{MetricId::Kind::SquaredError}; }
  ObjectiveTag objective_tag() const override { return ObjectiveTag{Link::Identity, LossId::SquaredError, std::nullopt}; }
};

std::unique_ptr<Loss> make_squared_error();

}  // namespace fq::loss
