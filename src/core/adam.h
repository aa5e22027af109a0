// Adam: per-element running averages of the gradient and its square, with bias correction.
// The decay rates and epsilon are fixed at construction; the learning rate may change between
// steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/finite_values.h"
#include "core/optimizer.h"
#include "kernels/kernels.h"

namespace velkor::core {

class Adam : public Optimizer {
 public:
  // Matched to `params` by position, not by tensor identity; each has the shape its parameter
  // had at set_parameters, also for parameters that do not require gradients.
  std::vector<autograd::Matrix> first_moments;
  std::vector<autograd::Matrix> second_moments;
  std::int32_t step_count = 0;  // steps since the last set_parameters
  const float beta1;
  const float beta2;
  const float epsilon;

  // Throws std::invalid_argument for a learning rate that is NaN or infinite, and unless beta1
  // and beta2 are in [0, 1) and epsilon is finite and above 0.
  explicit Adam(float learning_rate, float beta1 = 0.9f, float beta2 = 0.999f,
                float epsilon = 1e-8f);

  // The rules of the decay rates ([0, 1)) and of epsilon (finite, above 0), at construction and
  // when unpickling.
  static float checked_decay_rate(double value, const std::string& who, const char* name);
  static float checked_epsilon(double value, const std::string& who);

  // Stores the list and restarts: zero moments of each parameter's shape, step_count 0.
  void set_parameters(const std::vector<autograd::Tensor*>& parameters) override;

  // m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2, w -= lr / (1 - b1^t) * m /
  // (sqrt(v / (1 - b2^t)) + eps). Throws std::runtime_error, before changing anything (the
  // count included), when a parameter's value or gradient no longer has its moments' shape.
  void step() override;
};

// The constants of one step, as Adam::step computes them from the step count.
// The constants of one step (beta1, beta2, epsilon, step_size, c2).
using AdamStepConstants = kernels::AdamConstants;

// One step over n contiguous elements: value w, moments m and v, gradient g; all but g are
// updated in place. The moments are fused multiply-adds, the square root and the division
// exactly rounded, so every instruction set and thread count gives the same bits. Allocates
// nothing.
void adam_update(float* w, float* m, float* v, const float* g, autograd::Index n,
                 const AdamStepConstants& k);

}  // namespace velkor::core
