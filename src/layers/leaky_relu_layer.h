// LeakyReLULayer: element-wise x for x > 0, alpha x elsewhere; no parameters.
#pragma once

#include "core/layer.h"

namespace velkor::layers {

class LeakyReLULayer : public core::Layer {
 public:
  const float alpha;  // slope for non-positive inputs, fixed at construction

  explicit LeakyReLULayer(float alpha = 0.01f) : alpha(alpha) {}
  autograd::Tensor* forward(autograd::Tape& tape, autograd::Tensor& input) override;
};

}  // namespace velkor::layers
