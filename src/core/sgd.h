// SGD: stochastic gradient descent, w -= learning_rate * grad; with momentum, a velocity buffer
// per parameter, b = momentum b + grad, and w -= learning_rate * b (Nesterov:
// w -= learning_rate * (grad + momentum b)), as PyTorch's optim.SGD without dampening. The
// momentum and the Nesterov flag are fixed at construction: they decide whether a buffer exists.
#pragma once

#include <stdexcept>
#include <string>

#include "core/finite_values.h"
#include "core/optimizer.h"
#include "kernels/kernels.h"

namespace velkor::core {

class SGD : public Optimizer {
 public:
  const float momentum;
  const bool nesterov;

  // Throws std::invalid_argument for a learning rate that is NaN or infinite, a momentum that
  // is negative or not finite, and Nesterov without momentum.
  explicit SGD(float learning_rate, float momentum = 0.0f, bool nesterov = false)
      : Optimizer(require_finite_setting(learning_rate, "SGD", "learning_rate"),
                  checked_momentum(momentum, nesterov) > 0.0f ? 1 : 0, "SGD"),
        momentum(momentum),
        nesterov(nesterov) {}

 protected:
  // One fused multiply-add per element without momentum (the buffer-free rule), two or three
  // with it.
  void update(autograd::Tensor& p, autograd::Matrix* buffer) override {
    const float rate = learning_rate.load(std::memory_order_relaxed);
    if (state_count() == 0) {
      kernels::sgd(p.data.data(), p.grad.data(), rate, p.data.size());
    } else {
      kernels::sgd_momentum(p.data.data(), buffer->data(), p.grad.data(), rate, momentum,
                            nesterov, p.data.size());
    }
  }

 private:
  static float checked_momentum(float momentum, bool nesterov) {
    require_finite_setting(momentum, "SGD", "momentum");
    if (!(momentum >= 0.0f)) {
      throw std::invalid_argument("SGD: momentum must be 0 or more, got " +
                                  std::to_string(momentum));
    }
    if (nesterov && momentum == 0.0f) {
      throw std::invalid_argument("SGD: nesterov=True needs a momentum above 0");
    }
    return momentum;
  }
};

}  // namespace velkor::core
