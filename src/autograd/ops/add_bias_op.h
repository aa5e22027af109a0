// AddBiasOp: Y = X + b, adding one bias row to every row; the second half of a dense layer.
#pragma once

#include <memory>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velkor::autograd::ops {

// X: batch x n, b: 1 x n, Y: batch x n. Non-owning pointers; the tensors outlive the op.
class AddBiasOp : public Op {
 public:
  Tensor* input;
  Tensor* bias;
  Tensor* output;
  // Keeps the owner of `bias` (a layer) alive for as long as the op may run: a recorded op
  // outlives the forward call, and Python may drop the layer before the tape.
  std::shared_ptr<const void> owner;

  AddBiasOp(Tensor* input, Tensor* bias, Tensor* output, std::shared_ptr<const void> owner = {})
      : input(input), bias(bias), output(output), owner(std::move(owner)) {}
  void forward() override;
  void backward() override;
  void backward_into(GradientWrites& writes) override;
  OpInfo info() const override;
};

}  // namespace velkor::autograd::ops
