// Op: the differentiable primitive a tape records and replays. Concrete ops are bound at
// construction to the tensors they read and write, so neither call takes arguments.
#pragma once

#include "autograd/activations.h"
#include "autograd/tensor.h"

namespace velkor::autograd {

// What a built-in op is, for the engine's planners (the fused replay, the export graph): the
// tensors it reads and the one it writes, and which computation it is. An op Python defines is
// opaque: nothing can be seen through it.
struct OpInfo {
  enum class Role { opaque, matmul, add_bias, activation };
  Role role = Role::opaque;
  Tensor* inputs[2] = {nullptr, nullptr};  // matmul: x, w; add_bias: x, b; activation: x
  int input_count = 0;
  Tensor* output = nullptr;
  Activation activation = Activation::relu;  // activation: which one
  float param = 0.0f;                        // activation: its setting (alpha)

  // A built-in op that reads `x` (and `second`, if it has two inputs) and writes `y`.
  static OpInfo of(Role role, Tensor* x, Tensor* y) {
    OpInfo i;
    i.role = role;
    i.inputs[0] = x;
    i.input_count = 1;
    i.output = y;
    return i;
  }
  static OpInfo of(Role role, Tensor* x, Tensor* second, Tensor* y) {
    OpInfo i = of(role, x, y);
    i.inputs[1] = second;
    i.input_count = 2;
    return i;
  }
};

// Where a backward pass puts each contribution. The plain walk adds into gradients it zeroed
// first; the fused replay assigns the first contribution to a gradient in a batch and adds the
// later ones, so it needs no zeroing pass.
class GradientWrites {
 public:
  virtual ~GradientWrites() = default;
  // Called once per contribution, just before it is written: true assigns it, false adds it.
  virtual bool assign(const Tensor* t) = 0;
  // False when an input's contribution is not to be written at all (the fused replay has the
  // reader of that gradient read the output gradient in its place); the op then skips it.
  virtual bool wanted(const Tensor* t) {
    (void)t;
    return true;
  }
  // The output gradient the op reads (the fused replay may hand in another tensor's gradient
  // of the same shape, one nothing else reads, instead of copying it).
  virtual const Matrix& output_grad(const Tensor& output) { return output.grad; }
};

// Adds every contribution: the plain walk, and every call of Op::backward().
class AddEverything final : public GradientWrites {
 public:
  bool assign(const Tensor*) override { return false; }
};

class Op {
 public:
  virtual ~Op() = default;
  // Computes the outputs from the inputs; must cope with input shapes that changed since the
  // last call (a smaller last batch).
  virtual void forward() = 0;
  // Adds (never assigns) this op's contributions into the gradients of inputs that require
  // them. Runs after every later consumer has added its share to the output's gradient.
  virtual void backward() = 0;
  // The engine's form of backward: each contribution assigned or added as `writes` says. A
  // built-in op writes its backward once, here, and backward() calls it with AddEverything;
  // for an op without one (a Python op) it is backward().
  virtual void backward_into(GradientWrites& writes) {
    (void)writes;
    backward();
  }
  virtual OpInfo info() const { return {}; }
};

}  // namespace velkor::autograd
