// MatMulOp: Y = X W, the product half of a dense layer.
#pragma once

#include <memory>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velkor::autograd::ops {

// X: batch x in, W: in x out, Y: batch x out. Non-owning pointers; the tensors outlive the op.
class MatMulOp : public Op {
 public:
  Tensor* input;
  Tensor* weight;
  Tensor* output;
  // Keeps the owner of `weight` (a layer) alive for as long as the op may run: a recorded op
  // outlives the forward call, and Python may drop the layer before the tape.
  std::shared_ptr<const void> owner;

  MatMulOp(Tensor* input, Tensor* weight, Tensor* output, std::shared_ptr<const void> owner = {})
      : input(input), weight(weight), output(output), owner(std::move(owner)) {}
  void forward() override;
  void backward() override;
  void backward_into(GradientWrites& writes) override;
  OpInfo info() const override;
};

}  // namespace velkor::autograd::ops
