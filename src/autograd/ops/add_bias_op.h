// AddBiasOp: Y = X + b, adding one bias row to every row; the second half of a dense layer.
#pragma once

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velkor::autograd::ops {

// X: batch x n, b: 1 x n, Y: batch x n. Non-owning pointers; the tensors outlive the op.
class AddBiasOp : public Op {
 public:
  Tensor* input;
  Tensor* bias;
  Tensor* output;

  AddBiasOp(Tensor* input, Tensor* bias, Tensor* output)
      : input(input), bias(bias), output(output) {}
  void forward() override;
  void backward() override;
};

}  // namespace velkor::autograd::ops
