// ActivationOp: Y = f(X) element by element, for every activation of the list in
// autograd/activations.h; ReLUOp, LeakyReLUOp, TanhOp, SigmoidOp are its kinds.
#pragma once

#include "autograd/activations.h"
#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velkor::autograd::ops {

// X: any shape, Y: the same shape. Non-owning pointers; the tensors outlive the op.
class ActivationOp : public Op {
 public:
  const Activation kind;
  Tensor* input;
  Tensor* output;
  float param;  // the kind's setting (leaky ReLU's alpha); unused by kinds without one

  ActivationOp(Activation kind, Tensor* input, Tensor* output, float param)
      : kind(kind), input(input), output(output), param(param) {}
  void forward() override;
  void backward() override;
  void backward_into(GradientWrites& writes) override;
  OpInfo info() const override;
};

// One C++ type per kind, so that code (and tests) can name the op it makes.
template <Activation K>
class ActivationOpOf : public ActivationOp {
 public:
  ActivationOpOf(Tensor* input, Tensor* output, float param = activation_info(K).param_default)
      : ActivationOp(K, input, output, param) {}
};

#define LUMARC_X(id, Layer, Op, ...) using Op = ActivationOpOf<Activation::id>;
LUMARC_ACTIVATIONS(LUMARC_X)
#undef LUMARC_X

}  // namespace velkor::autograd::ops
