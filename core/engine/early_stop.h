// Early stopping: the validation rows a fit holds back, and the watch over
// their deviance that ends the loop and cuts the ensemble back.
//
// The validation rows are a seeded share of all rows, fixed by the seed and
// the row count alone. They keep receiving every tree in the raw scores, but
// no tree is grown on them. After each iteration the deviance on them is
// compared with the best so far (strictly lower is better; equal or NaN is
// not); when the tree count has gone `early_stopping_rounds` past the best
// one, the loop ends, and the ensemble is cut back to the best count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/loss/loss.h"

namespace fq::engine {

struct RowSplit {
  std::vector<std::uint32_t> train;                      // ascending
  std::optional<std::vector<std::uint32_t>> validation;  // ascending
};

// Without a fraction every row trains. With one, ceil(fraction * n) rows
// (at least 1, at most n - 1) are held back: those whose hashed keys sort
// first.
Result<RowSplit> carve_validation_rows(std::uint32_t n_rows, std::optional<float> fraction, std::uint64_t seed);

// The loss's deviance over the listed rows, gathered in list order.
Result<double> deviance_for_rows(const loss::Loss& loss, std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> weight, std::span<const std::uint32_t> rows);

// The best validation deviance of a run and the tree count it was reached at.
class EarlyStopping {
 public:
  enum class Verdict : std::uint8_t { Improved, NoBetter, Stop };

  // Starts from the deviance of the initial scores, with no trees.
  EarlyStopping(double initial, std::uint32_t patience) : best_(initial), patience_(patience) {}

  // After an iteration that left `n_trees` trees: a strictly lower deviance
  // is the new best; otherwise the loop stops once the count is `patience`
  // trees past the best.
  Verdict after_iteration(double deviance, std::size_t n_trees) {
    if (deviance < best_) {
      best_ = deviance;
      best_trees_ = n_trees;
      return Verdict::Improved;
    }
    return n_trees - best_trees_ >= patience_ ? Verdict::Stop : Verdict::NoBetter;
  }
  std::size_t best_trees() const { return best_trees_; }
  double best() const { return best_; }

 private:
  double best_;
  std::size_t best_trees_ = 0;
  std::uint32_t patience_;
};

}  // namespace fq::engine
