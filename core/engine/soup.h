// The model soup: several models fitted on the same binned axes, averaged
// into one model.
//
// Because the members share their grids, the weighted average of their raw
// scores is itself an additive model: the union of their trees with each
// alpha scaled by its member's weight, and the weighted sum of their base
// scores. Outer bagging (equal weights) and greedy library selection (the
// selection's weights) both end here.
#pragma once

#include <vector>

#include "core/engine/model.h"
#include "core/error.h"

namespace fq::engine {

struct WeightedModel {
  Model model;
  double weight = 0.0;
};

// The members' weights must be finite, >= 0 and sum to 1 (within 1e-6);
// every member must be exact, valid, and share member 0's grids,
// provenance, link, objective and schema version. A tree whose scaled alpha
// is exactly 0 is dropped. The soup has no correction tables and is
// validated.
Result<Model> soup_models(const std::vector<WeightedModel>& members);

}  // namespace fq::engine
