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
  // is negative or not finite, and Nesterov without momentum; `who` starts the message.
  explicit SGD(double learning_rate, double momentum = 0.0, bool nesterov = false,
               const std::string& who = "SGD")
      : Optimizer(checked_learning_rate(learning_rate, who),
                  checked_momentum(momentum, nesterov, who) > 0.0f ? 1 : 0, "SGD"),
        momentum(checked_momentum(momentum, nesterov, who)),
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

 public:
  // The rule of the momentum, at construction and when unpickling: finite and 0 or more, and
  // above 0 where Nesterov is asked for.
  static float checked_momentum(double value, bool nesterov, const std::string& who) {
    const float momentum = finite_setting(value, who, "momentum");
    if (!(momentum >= 0.0f)) {
      throw std::invalid_argument(who + ": momentum must be 0 or more, got " +
                                  std::to_string(momentum));
    }
    if (nesterov && momentum == 0.0f) {
      throw std::invalid_argument(who + ": nesterov=True needs a momentum above 0");
    }
    return momentum;
  }
};

}  // namespace velkor::core
