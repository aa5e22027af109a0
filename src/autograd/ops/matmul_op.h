// MatMulOp: Y = X W, the product half of a dense layer.
#pragma once

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velkor::autograd::ops {

// X: batch x in, W: in x out, Y: batch x out. Non-owning pointers; the tensors outlive the op.
class MatMulOp : public Op {
 public:
  Tensor* input;
  Tensor* weight;
  Tensor* output;

  MatMulOp(Tensor* input, Tensor* weight, Tensor* output)
      : input(input), weight(weight), output(output) {}
  void forward() override;
  void backward() override;
};

}  // namespace velkor::autograd::ops
