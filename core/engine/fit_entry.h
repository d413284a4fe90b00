// The fits behind `_Booster.fit` and `_Booster.fit_multiclass`, without
// Python: owned columns in, a validated model out.
//
// The Python layer checks the array forms, copies x, y, weight and exposure
// into owned arrays with the interpreter lock held, then calls `fit_owned`
// with the lock released. Everything from here on is core work: the monotone
// map, the thread pool of the call (`n_jobs`), the loss and the
// `FitSpec` record, binning, the boosting run, and the finishing of the model
// (feature names, class labels, validation).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/boost.h"
#include "core/engine/config.h"
#include "core/engine/model.h"
#include "core/engine/multiclass_model.h"
#include "core/error.h"

namespace fq::engine {

struct FitInput {
  // The numeric columns of x in column order; column j is FeatureId j.
  std::vector<std::vector<float>> columns;
  std::vector<float> y;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
  // Replace the default names "f0", "f1", ... when given.
  std::optional<std::vector<std::string>> feature_names;
  // Stored unchanged in the schema.
  std::optional<std::vector<std::string>> class_labels;
  // Per feature: -1 decreasing, 0 none, +1 increasing (other values are
  // refused by the fit with the monotone message).
  std::optional<std::vector<std::int64_t>> monotone;
  // Categorical columns, one level string per row; FeatureId p + k.
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  // Called after every boosting iteration on the fit's thread; an error
  // stops the fit (see `IterationHook`).
  IterationHook on_iteration;
  // With n_jobs the fit runs on a team of its own while the calling thread
  // waits; the waiting thread runs `poll` about every 50 ms (to answer an
  // interrupt, say). Without n_jobs the fit runs on the calling thread and
  // `on_iteration` serves alone.
  std::function<void()> poll;
};

Result<Model> fit_owned(const BoosterSettings& settings, FitInput input);

// The fit behind `_Booster.fit_multiclass`: the same road to a validated
// native softmax model of `n_classes` classes, `y` holding each row's class
// index. The input's exposure and class labels are not read; `feature_names`
// name the features of every class model.
Result<MultiClassModel> fit_multiclass_owned(const BoosterSettings& settings, FitInput input, std::size_t n_classes,
                                             std::vector<std::string> class_labels);

}  // namespace fq::engine
