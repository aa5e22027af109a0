// ReLULayer forward: one ReLUOp on a fresh tape tensor.
#include "layers/relu_layer.h"

#include "autograd/ops/relu_op.h"
#include "layers/activation.h"

namespace velkor::layers {

autograd::Tensor* ReLULayer::forward(autograd::Tape& tape, autograd::Tensor& input) {
  return run_activation(tape, input, [&](autograd::Tensor* output) {
    return std::make_shared<autograd::ops::ReLUOp>(&input, output);
  });
}

}  // namespace velkor::layers
