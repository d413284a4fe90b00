// Builds the loss a parsed objective names.
//
// A fit builds its loss once from the objective's `LossId` (and ρ for
// Tweedie, checked again here); softmax is not a single-output loss and has
// its own driver, so asking for it is a defect.
#pragma once

#include <memory>

#include "core/error.h"
#include "core/loss/loss.h"
#include "core/loss/objective.h"

namespace fq::loss {

// `tweedie_rho` is read only for `LossId::Tweedie`.
Result<std::unique_ptr<Loss>> make_loss(LossId id, float tweedie_rho);

}  // namespace fq::loss
