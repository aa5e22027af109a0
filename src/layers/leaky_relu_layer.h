// LeakyReLULayer: element-wise x for x > 0, alpha x elsewhere; no parameters.
#pragma once

#include "core/finite_values.h"
#include "core/layer.h"

namespace velkor::layers {

class LeakyReLULayer : public core::Layer {
 public:
  const float alpha;  // slope for non-positive inputs, fixed at construction

  // Throws std::invalid_argument for a slope that is NaN or infinite.
  explicit LeakyReLULayer(float alpha = 0.01f)
      : alpha(core::require_finite_setting(alpha, "LeakyReLULayer", "alpha")) {}
  autograd::Tensor* forward(autograd::Tape& tape, autograd::Tensor& input) override;
};

}  // namespace velkor::layers
