// ReLUOp: Y = max(X, 0) element by element.
#pragma once

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velkor::autograd::ops {

// X: any shape, Y: the same shape. Non-owning pointers; the tensors outlive the op.
class ReLUOp : public Op {
 public:
  Tensor* input;
  Tensor* output;

  ReLUOp(Tensor* input, Tensor* output) : input(input), output(output) {}
  void forward() override;
  void backward() override;
};

}  // namespace velkor::autograd::ops
