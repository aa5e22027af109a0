// L2Regularizer::apply: a fused multiply-add pass per parameter and a squared norm for the penalty.
#include "core/l2_regularizer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Tensor;

float L2Regularizer::apply(const std::vector<Tensor*>& parameters) {
  // Python can assign a gradient of another shape; the pass below would then run off its end.
  // Checked for all parameters first so that a failure leaves every gradient as it was.
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Tensor& p = *parameters[i];
    if (p.requires_grad && !autograd::grad_fits(p)) {
      throw std::runtime_error("L2Regularizer: parameter " + std::to_string(i) + " " +
                               autograd::grad_mismatch_text(p));
    }
  }
  const float half_l2 = 0.5f * l2;
  float penalty = 0.0f;
  for (Tensor* p : parameters) {
    if (!p->requires_grad) continue;
    kernels::add_scaled(p->grad.data(), p->data.data(), l2, p->data.size());
    penalty = std::fma(p->data.squaredNorm(), half_l2, penalty);
  }
  return penalty;
}

}  // namespace velkor::core
