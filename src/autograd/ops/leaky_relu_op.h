// LeakyReLUOp: Y = X where X > 0, alpha X elsewhere.
#pragma once

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velkor::autograd::ops {

// X: any shape, Y: the same shape. Non-owning pointers; the tensors outlive the op.
class LeakyReLUOp : public Op {
 public:
  Tensor* input;
  Tensor* output;
  float alpha;

  LeakyReLUOp(Tensor* input, Tensor* output, float alpha)
      : input(input), output(output), alpha(alpha) {}
  void forward() override;
  void backward() override;
};

}  // namespace velkor::autograd::ops
