// LeakyReLULayer forward: one LeakyReLUOp on a fresh tape tensor.
#include "layers/leaky_relu_layer.h"

#include "autograd/ops/leaky_relu_op.h"
#include "layers/activation.h"

namespace velkor::layers {

autograd::Tensor* LeakyReLULayer::forward(autograd::Tape& tape, autograd::Tensor& input) {
  return run_activation(tape, input, [&](autograd::Tensor* output) {
    return std::make_shared<autograd::ops::LeakyReLUOp>(&input, output, alpha);
  });
}

}  // namespace velkor::layers
