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

// Its state per parameter: the first moment m, then the second moment v.
class Adam : public Optimizer {
 public:
  const float beta1;
  const float beta2;
  const float epsilon;

  // Throws std::invalid_argument for a learning rate that is NaN or infinite, and unless beta1
  // and beta2 are in [0, 1) and epsilon is finite and above 0.
  explicit Adam(double learning_rate, double beta1 = 0.9f, double beta2 = 0.999f,
                double epsilon = 1e-8f, const std::string& who = "Adam");

  // The rules of the decay rates ([0, 1)) and of epsilon (finite, above 0), at construction and
  // when unpickling.
  static float checked_decay_rate(double value, const std::string& who, const char* name);
  static float checked_epsilon(double value, const std::string& who);

  // Parameter i's moments.
  const autograd::Matrix& first_moment(std::size_t i) const { return state[2 * i]; }
  const autograd::Matrix& second_moment(std::size_t i) const { return state[2 * i + 1]; }

 protected:
  // m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2, w -= lr / (1 - b1^t) * m /
  // (sqrt(v / (1 - b2^t)) + eps).
  void begin_step() override;
  void update(autograd::Tensor& p, autograd::Matrix* moments) override;

 private:
  kernels::AdamConstants constants_{};  // this step's, from begin_step
};

}  // namespace velkor::core
