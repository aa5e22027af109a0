// Adam: restarting on a new parameter list, and the step. The element update is kernels::adam,
// exactly rounded on every instruction set.
#include "core/adam.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Matrix;
using autograd::Tensor;

Adam::Adam(double learning_rate_, double beta1_, double beta2_, double epsilon_,
           const std::string& who)
    : Optimizer(checked_learning_rate(learning_rate_, who), 2, "Adam"),
      beta1(checked_decay_rate(beta1_, who, "beta1")),
      beta2(checked_decay_rate(beta2_, who, "beta2")),
      epsilon(checked_epsilon(epsilon_, who)) {}

float Adam::checked_decay_rate(double value, const std::string& who, const char* name) {
  return unit_interval_setting(value, who, name);
}

float Adam::checked_epsilon(double value, const std::string& who) {
  return positive_setting(value, who, "epsilon");
}

void Adam::begin_step() {
  const double t = step_count;
  const float b1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), t));
  const float b2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), t));
  const float c1 = 1.0f / b1;
  const float c2 = 1.0f / b2;
  // The first-moment correction folded into the step size.
  const float a = learning_rate.load(std::memory_order_relaxed) * c1;
  constants_ = kernels::AdamConstants{beta1, beta2, epsilon, a, c2};
}

void Adam::update(Tensor& p, Matrix* moments) {
  kernels::adam(p.data.data(), moments[0].data(), moments[1].data(), p.grad.data(),
                p.data.size(), constants_);
}

}  // namespace velkor::core
