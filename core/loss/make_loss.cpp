/*
 * Turns a loss id into a newly allocated single-output loss, giving ρ to the Tweedie factory
 * alone; softmax, which runs under its own driver, leaves the switch and becomes an internal
 * error.
 */
#include "core/loss/make_loss.h"

#include "core/loss/log_link.h"
#include "core/loss/logistic.h"
#include "core/loss/squared_error.h"

namespace fq::loss {

Result<std::unique_ptr<Loss>> make_loss(LossId id, float tweedie_rho) {
  switch (id) {
    case LossId::SquaredError:
      return make_squared_error();
    case LossId::Logistic:
      return make_logistic();
    case LossId::Poisson:
      return make_poisson();
    case LossId::Gamma:
      return make_gamma();
    case LossId::Tweedie:
      return make_tweedie(tweedie_rho);
    case LossId::Softmax:
      break;
  }
  return fail(CoreError::internal("make_loss softmax escaped"));
}

}  // namespace fq::loss
