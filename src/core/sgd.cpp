// SGD::step: one fused multiply-add pass over each parameter's contiguous storage.
#include "core/sgd.h"

#include <cmath>

#include "core/simd.h"

namespace velkor::core {

using autograd::Index;
using autograd::Tensor;

namespace {

LUMARC_FMA_CLONES
void descend(float* w, const float* g, float rate, Index n) {
  for (Index k = 0; k < n; ++k) w[k] = std::fma(-rate, g[k], w[k]);
}

}  // namespace

void SGD::step() {
  require_gradient_shapes("SGD.step");
  const float rate = learning_rate.load(std::memory_order_relaxed);
  for (Tensor* p : params) {
    if (p->requires_grad) descend(p->data.data(), p->grad.data(), rate, p->data.size());
  }
}

}  // namespace velkor::core
