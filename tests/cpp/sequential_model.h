// A module whose forward runs its children in order: what a Python model's forward usually
// does, for tests that drive models without Python.
#pragma once

#include "core/module.h"

namespace lumarc::testing {

struct Sequential : velkor::core::Module {
  velkor::autograd::Tensor* forward(velkor::autograd::Tape& tape,
                                    velkor::autograd::Tensor& input) override {
    velkor::autograd::Tensor* x = &input;
    for (auto& child : children) x = child->forward(tape, *x);
    return x;
  }
};

}  // namespace lumarc::testing
