// SGD::step: one fused multiply-add pass (kernels::sgd) over each parameter's storage.
#include "core/sgd.h"

#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Tensor;

void SGD::step() {
  require_gradient_shapes("SGD.step");
  const float rate = learning_rate.load(std::memory_order_relaxed);
  for (Tensor* p : params) {
    if (p->requires_grad) kernels::sgd(p->data.data(), p->grad.data(), rate, p->data.size());
  }
}

}  // namespace velkor::core
