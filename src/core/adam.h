// Adam: per-element running averages of the gradient and its square, with bias correction.
// Only the learning rate is configurable.
#pragma once

#include <cstdint>
#include <vector>

#include "core/optimizer.h"

namespace velkor::core {

class Adam : public Optimizer {
 public:
  // Matched to `params` by position, not by tensor identity; each has the shape its parameter
  // had at set_parameters, also for parameters that do not require gradients.
  std::vector<autograd::Matrix> first_moments;
  std::vector<autograd::Matrix> second_moments;
  std::int32_t step_count = 0;  // steps since the last set_parameters
  const float beta1 = 0.9f;
  const float beta2 = 0.999f;
  const float epsilon = 1e-8f;

  explicit Adam(float learning_rate) : Optimizer(learning_rate) {}

  // Stores the list and restarts: zero moments of each parameter's shape, step_count 0.
  void set_parameters(const std::vector<autograd::Tensor*>& parameters) override;

  // m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2, w -= lr / (1 - b1^t) * m /
  // (sqrt(v / (1 - b2^t)) + eps). Throws std::runtime_error, before changing anything (the
  // count included), when a parameter's value or gradient no longer has its moments' shape.
  void step() override;
};

}  // namespace velkor::core
