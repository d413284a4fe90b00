// The softmax objective of native multiclass boosting: K raw scores per row
// (the logits), one class index per row.
//
// It is not a `Loss`: a `Loss` maps one raw score per row to one gradient,
// while here every class's gradient depends on all K scores of the row. The
// driver (core/engine/multiclass.h) computes the row probabilities once per
// iteration and then fills one class's gradients at a time from them.
//
// Layouts: `raw` holds one float32 array of n rows per class (raw[k][i]);
// probabilities are one row-major array of n * K values (row i, class k at
// i * K + k). Every exponential is of a difference to the row's largest
// score, clamped to [-30, 30], in float32.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/loss/grad_hess.h"

namespace fq::loss {

// The probabilities of one row's K raw scores, in place: m = the largest
// score (0 when it is not finite), e_k = exp(clamp(raw_k - m)), summed in
// float32 in class order; e_k / s, or 1/K for every class when the sum is
// zero, negative or not finite.
void softmax_row(std::span<float> row);

// OUT probs: the probabilities of every row (n * K values, row-major).
Status multiclass_softmax(std::span<const std::vector<float>> raw, std::size_t n_rows, std::vector<float>& probs);

// OUT gh: class k's gradients and hessians for every row, in float32:
// g = (p - [label = k]) * w, h = max((1 - p) * (w * p), 1e-16).
Status fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> labels,
                                 std::span<const float> weight, std::size_t k, std::size_t n_classes,
                                 GradHess& gh);

// The log prior of every class over all rows: ln(max(W_k / W, 1e-12)) with
// the weight sums in float64. No rows, or a total weight <= 0, is refused.
Result<std::vector<double>> multiclass_init(std::span<const std::uint32_t> labels, std::span<const float> weight,
                                            std::size_t n_classes);

// The weighted mean cross-entropy of the listed rows, in float64.
Result<double> multiclass_deviance_for_rows(std::span<const std::vector<float>> raw,
                                            std::span<const std::uint32_t> labels, std::span<const float> weight,
                                            std::span<const std::uint32_t> rows);

}  // namespace fq::loss
