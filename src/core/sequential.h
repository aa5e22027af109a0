// Sequential: a Module whose forward runs its children in the order they were added, each on
// the previous one's output. The common stack of layers as a native model: no Python forward, so
// inference and training never call into Python.
#pragma once

#include "core/module.h"

namespace velkor::core {

class Sequential : public Module {
 public:
  // With no children the input itself is the result.
  autograd::Tensor* forward(autograd::Tape& tape, autograd::Tensor& input) override {
    autograd::Tensor* x = &input;
    for (const auto& child : children) x = child->forward(tape, *x);
    return x;
  }
};

}  // namespace velkor::core
