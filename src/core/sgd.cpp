// SGD::step: one fused multiply-add pass over each parameter's contiguous storage.
#include "core/sgd.h"

#include <cmath>

namespace velkor::core {

using autograd::Index;
using autograd::Tensor;

namespace {

// std::fma is a library call on baseline x86-64, which keeps the loop scalar; the x86-64-v3
// clone (AVX2 and FMA) is chosen at load time on processors that have it. Both clones round
// each element once, so results do not depend on the processor.
#if defined(__x86_64__) && !defined(__FMA__)
__attribute__((target_clones("default", "arch=x86-64-v3")))
#endif
void descend(float* w, const float* g, float rate, Index n) {
  for (Index k = 0; k < n; ++k) w[k] = std::fma(-rate, g[k], w[k]);
}

}  // namespace

void SGD::step() {
  require_gradient_shapes("SGD.step");
  for (Tensor* p : params) {
    if (p->requires_grad) descend(p->data.data(), p->grad.data(), learning_rate, p->data.size());
  }
}

}  // namespace velkor::core
