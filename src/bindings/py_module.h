// PyModule: the trampoline behind every Module created from Python; forwards the engine's
// forward(tape, input) to the Python subclass's forward, holding the GIL only around that call.
#pragma once

#include "core/module.h"

class PyModule : public velkor::core::Module {
 public:
  velkor::autograd::Tensor* forward(velkor::autograd::Tape& tape,
                                    velkor::autograd::Tensor& input) override;
};
