// Op: the differentiable primitive a tape records and replays. Concrete ops are bound at
// construction to the tensors they read and write, so neither call takes arguments.
#pragma once

namespace velkor::autograd {

class Op {
 public:
  virtual ~Op() = default;
  // Computes the outputs from the inputs; must cope with input shapes that changed since the
  // last call (a smaller last batch).
  virtual void forward() = 0;
  // Adds (never assigns) this op's contributions into the gradients of inputs that require
  // them. Runs after every later consumer has added its share to the output's gradient.
  virtual void backward() = 0;
};

}  // namespace velkor::autograd
