// SGD: plain stochastic gradient descent, w -= learning_rate * grad.
#pragma once

#include "core/optimizer.h"

namespace velkor::core {

class SGD : public Optimizer {
 public:
  // Throws std::invalid_argument for a learning rate that is NaN or infinite.
  explicit SGD(float learning_rate) : Optimizer(learning_rate, "SGD") {}

  // One fused multiply-add per element. Throws std::runtime_error, before changing any value,
  // when a parameter's gradient does not have its value's shape.
  void step() override;
};

}  // namespace velkor::core
