// ReLULayer: element-wise max(x, 0), no parameters.
#pragma once

#include "core/layer.h"

namespace velkor::layers {

class ReLULayer : public core::Layer {
 public:
  autograd::Tensor* forward(autograd::Tape& tape, autograd::Tensor& input) override;
};

}  // namespace velkor::layers
