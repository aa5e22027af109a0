// L2Regularizer: weight decay, penalty l2/2 * sum(w^2) over every parameter that requires
// gradients, biases included.
#pragma once

#include <string>
#include <vector>

#include "core/finite_values.h"
#include "core/regularizer.h"

namespace velkor::core {

class L2Regularizer : public Regularizer {
 public:
  const float l2;  // penalty coefficient

  // Throws std::invalid_argument for a coefficient that is NaN or infinite.
  explicit L2Regularizer(float l2) : l2(checked_l2(l2, "L2Regularizer")) {}

  // The rule of the coefficient, at construction and when unpickling: any finite value.
  static float checked_l2(double value, const std::string& who) {
    return finite_setting(value, who, "l2");
  }

  // grad += l2 * w (one rounding per element), penalty = sum of l2/2 * |w|^2. Throws
  // std::runtime_error, before changing any gradient, when a parameter that requires gradients
  // has a gradient of another shape than its value.
  float apply(const std::vector<autograd::Tensor*>& parameters) override;
};

}  // namespace velkor::core
