// A loss that forwards every operation to another one, under an objective
// tag of the test's choosing, and counts and records what it was asked.
//
// With the squared-error loss inside and another tag outside it sends code
// that picks a path by the tag down its general path while the values stay
// those of squared error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/loss/loss.h"

namespace fq::engine::testing {

class ForwardingLoss final : public loss::Loss {
 public:
  ForwardingLoss(const loss::Loss& inner, loss::ObjectiveTag tag) : inner_(inner), tag_(tag) {}

  Status grad_hess(std::span<const float> y, std::span<const float> raw, std::span<const float> weight,
                   loss::GradHess& out) const override {
    ++grad_hess_calls;
    return inner_.grad_hess(y, raw, weight, out);
  }
  Result<double> init_score(std::span<const float> y, std::span<const float> weight,
                            std::optional<std::span<const float>> offset) const override {
    return inner_.init_score(y, weight, offset);
  }
  loss::Link link() const override { return inner_.link(); }
  float pred_from_raw(float raw) const override { return inner_.pred_from_raw(raw); }
  Result<float> deviance(std::span<const float> y, std::span<const float> raw,
                         std::span<const float> weight) const override {
    ++deviance_calls;
    if (record_deviance_raw) deviance_raw.emplace_back(raw.begin(), raw.end());
    return inner_.deviance(y, raw, weight);
  }
  Result<float> grad_hess_and_deviance(std::span<const float> y, std::span<const float> raw,
                                       std::span<const float> weight, loss::GradHess& out) const override {
    ++fused_calls;
    return inner_.grad_hess_and_deviance(y, raw, weight, out);
  }
  Result<loss::LeafSums> grad_hess_aggregate(std::span<const float> y, std::span<const float> raw,
                                             std::span<const float> weight, std::span<const std::uint32_t> rows,
                                             std::span<const std::uint8_t> leaf,
                                             loss::GradHess& scratch) const override {
    ++aggregate_calls;
    return inner_.grad_hess_aggregate(y, raw, weight, rows, leaf, scratch);
  }
  bool hessian_depends_on_raw() const override { return inner_.hessian_depends_on_raw(); }
  Status fill_grad_reusing_hessian(std::span<const float> y, std::span<const float> raw,
                                   std::span<const float> weight, loss::GradHess& inout) const override {
    return inner_.fill_grad_reusing_hessian(y, raw, weight, inout);
  }
  loss::MetricId default_metric() const override { return inner_.default_metric(); }
  loss::ObjectiveTag objective_tag() const override { return tag_; }
  float hessian_floor() const override { return inner_.hessian_floor(); }
  std::optional<float> max_delta_step() const override { return inner_.max_delta_step(); }

  mutable int grad_hess_calls = 0;
  mutable int deviance_calls = 0;
  mutable int fused_calls = 0;
  mutable int aggregate_calls = 0;
  bool record_deviance_raw = false;
  mutable std::vector<std::vector<float>> deviance_raw;  // the raw of every deviance call, when recorded

 private:
  const loss::Loss& inner_;
  loss::ObjectiveTag tag_;
};

// A tag that is not squared error, for the general paths.
inline constexpr loss::ObjectiveTag kNotSquaredErrorTag{loss::Link::Identity, loss::LossId::Logistic, std::nullopt};
inline constexpr loss::ObjectiveTag kSquaredErrorTag{loss::Link::Identity, loss::LossId::SquaredError, std::nullopt};

}  // namespace fq::engine::testing
