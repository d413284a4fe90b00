/*
 * Computes the multiclass softmax objective from class-major score arrays. `multiclass_softmax`
 * builds row-major probabilities one chunk of rows at a time. `fill_grad_hess_from_probs` then
 * reads class k's entries from that array, so it must follow the probabilities of the same raw
 * scores. `multiclass_init` gives the starting log priors. `multiclass_deviance_for_rows` works
 * from the raw scores alone, with float64 sums. Each row's exponentials subtract the score that
 * `largest` returns.
 */
#include "core/loss/softmax.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/loss/kernels.h"
#include "core/loss/objective.h"

namespace fq::loss {
namespace {

// The row's largest score, or 0 when that is not finite (a NaN first score
// is never replaced, so it also gives 0).
template <class Score>
float largest(std::size_t n_classes, const Score& score) {
  // Because the comparison is >, ties keep the earlier value and any later NaN score is skipped,
  // since comparisons with NaN are false.
  float m = score(0);
  for (std::size_t k = 1; k < n_classes; ++k) m = score(k) > m ? score(k) : m;
  return std::isfinite(m) ? m : 0.0f;
}

}  // namespace

void softmax_row(std::span<float> row) {
  if (row.empty()) return;
  // For {1, 2, 3}, m = 3 and the exponentials are about 0.135, 0.368 and 1, so s ≈ 1.503 and the
  // row becomes about 0.090, 0.245 and 0.665.
  const float m = largest(row.size(), [&](std::size_t k) { return row[k]; });
  float s = 0.0f;
  for (float& v : row) {
    v = exp_clamped(v - m);
    s += v;
  }
  // clamp_raw passes NaN through, so one NaN score makes s NaN and the row falls back to 1/K.
  // Otherwise every term is at least e^-30 and s stays positive.
  if (!(s > 0.0f) || !std::isfinite(s)) {
    std::fill(row.begin(), row.end(), 1.0f / static_cast<float>(row.size()));
    return;
  }
  for (float& v : row) v = v / s;
}

Status multiclass_softmax(std::span<const std::vector<float>> raw, std::size_t n_rows, std::vector<float>& probs) {
  const std::size_t n_classes = raw.size();
  // Guards the n_rows * n_classes product that the resize and the row offsets rely on. With zero
  // classes the check is skipped and probs ends up empty.
  if (n_classes != 0 && n_rows > std::numeric_limits<std::size_t>::max() / n_classes) {
    return fail(CoreError::internal("multiclass softmax size overflows usize"));
  }
  for (const std::vector<float>& scores : raw) {
    if (scores.size() < n_rows) return fail(CoreError::internal("multiclass softmax raw row escaped"));
  }
  FQ_TRY(guard_alloc("multiclass probabilities", [&] { probs.resize(n_rows * n_classes); }));
  return detail::run_chunks(n_rows, [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    for (std::size_t i = begin; i < end; ++i) {
      const std::span<float> row(probs.data() + i * n_classes, n_classes);
      // Each task writes only its own rows of probs, so chunks never overlap. The row is gathered
      // from the class-major inputs and then normalised in place.
      for (std::size_t k = 0; k < n_classes; ++k) row[k] = raw[k][i];
      softmax_row(row);
    }
    return {};
  });
}

Status fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> labels,
                                 std::span<const float> weight, std::size_t k, std::size_t n_classes,
                                 GradHess& gh) {
  const std::size_t n = labels.size();
  // The k >= n_classes test comes first, so zero classes fail there before the division by
  // n_classes.
  if (k >= n_classes || probs.size() / n_classes < n) return fail(CoreError::internal("multiclass gh prob escaped"));
  if (weight.size() < n) return fail(CoreError::internal("multiclass gh weight escaped"));
  FQ_TRY(guard_alloc("multiclass gradients", [&] { gh.resize(n); }));
  return detail::run_chunks(n, [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    for (std::size_t i = begin; i < end; ++i) {
      const float p = probs[i * n_classes + k];
      const float w = weight[i];
      const float target = labels[i] == k ? 1.0f : 0.0f;
      gh.g[i] = (p - target) * w;
      // For p = 0.25, a label equal to k and w = 2: g = -1.5 and h = 0.75 * 0.5 = 0.375. The floor
      // keeps h positive when p is 0 or 1, or when the weight is 0.
      gh.h[i] = std::max((1.0f - p) * (w * p), kHessianFloor);
    }
    return {};
  });
}

Result<std::vector<double>> multiclass_init(std::span<const std::uint32_t> labels, std::span<const float> weight,
                                            std::size_t n_classes) {
  if (weight.size() < labels.size()) return fail(CoreError::internal("multiclass init weight row escaped"));
  std::vector<double> prior;
  FQ_TRY(guard_alloc("multiclass init", [&] { prior.assign(n_classes, 0.0); }));
  double total = 0.0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] >= n_classes) return fail(CoreError::internal("multiclass init label escaped"));
    const auto w = static_cast<double>(weight[i]);
    prior[labels[i]] += w;
    total += w;
  }
  if (labels.empty() || !(total > 0.0)) {
    return fail(CoreError::invalid_input("multiclass init: non-positive total weight"));
  }
  // Weights of 3 on class 0 and 1 on class 1 give ln 0.75 ≈ -0.288 and ln 0.25 ≈ -1.386. A class
  // with no weight gets ln 1e-12 ≈ -27.6 instead of minus infinity.
  for (double& p : prior) p = std::log(std::max(p / total, 1e-12));
  return prior;
}

Result<double> multiclass_deviance_for_rows(std::span<const std::vector<float>> raw,
                                            std::span<const std::uint32_t> labels, std::span<const float> weight,
                                            std::span<const std::uint32_t> rows) {
  const std::size_t n_classes = raw.size();
  double total = 0.0;
  double total_weight = 0.0;
  for (const std::uint32_t r : rows) {
    for (const std::vector<float>& scores : raw) {
      if (r >= scores.size()) return fail(CoreError::internal("multiclass deviance raw row escaped"));
    }
    if (r >= weight.size()) return fail(CoreError::internal("multiclass deviance weight escaped"));
    if (r >= labels.size()) return fail(CoreError::internal("multiclass deviance label row escaped"));
    const std::uint32_t label = labels[r];
    if (label >= n_classes) return fail(CoreError::internal("multiclass deviance label class escaped"));
    const float b = largest(n_classes, [&](std::size_t k) { return raw[k][r]; });
    double s = 0.0;
    for (std::size_t k = 0; k < n_classes; ++k) s += static_cast<double>(exp_clamped(raw[k][r] - b));
    s = std::max(s, 1e-30);
    const float e = exp_clamped(raw[label][r] - b);
    // Scores {0, 0} with label 0 give s = 2 and a loss of ln 2 ≈ 0.693. The 1e-30 floor caps one
    // row's loss at about 69.08. A row listed twice counts twice.
    const double loss = -std::log(std::max(static_cast<double>(e) / s, 1e-30));
    const auto w = static_cast<double>(weight[r]);
    total += loss * w;
    total_weight += w;
  }
  if (rows.empty() || !(total_weight > 0.0)) {
    return fail(CoreError::invalid_input("multiclass deviance: non-positive total weight over eval rows"));
  }
  return total / total_weight;
}

}  // namespace fq::loss
