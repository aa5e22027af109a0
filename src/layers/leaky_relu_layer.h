// LeakyReLULayer: element-wise x for x > 0, alpha x elsewhere; no parameters.
#pragma once

#include <string>

#include "core/finite_values.h"
#include "core/layer.h"

namespace velkor::layers {

class LeakyReLULayer : public core::Layer {
 public:
  const float alpha;  // slope for non-positive inputs, fixed at construction

  // Throws std::invalid_argument for a slope that is NaN or infinite.
  explicit LeakyReLULayer(float alpha = 0.01f) : alpha(checked_alpha(alpha, "LeakyReLULayer")) {}

  // The rule of the slope, at construction and when unpickling: any finite value.
  static float checked_alpha(double value, const std::string& who) {
    return core::finite_setting(value, who, "alpha");
  }
  autograd::Tensor* forward(autograd::Tape& tape, autograd::Tensor& input) override;
};

}  // namespace velkor::layers
