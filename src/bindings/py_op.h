// PyOp: the trampoline behind every Op created from Python, forwarding forward and backward to
// the Python subclass. Holds the GIL only while it is inside Python.
#pragma once

#include <pybind11/pybind11.h>

#include "autograd/op.h"
#include "bindings/native_calls.h"

namespace velkor::autograd::ops {

class PyOp : public velkor::autograd::Op {
 public:
  // PYBIND11_OVERRIDE_PURE acquires the GIL itself (the engine may call from a thread that
  // released it), ignores what the override returns, and raises the pure-virtual RuntimeError
  // when the Python class has no override or the Python object is gone.
  // Counted as in flight while inside Python, which the exit then waits for; an exiting
  // interpreter would end this thread inside the GIL acquire, so it parks here instead.
  void forward() override {
    lumarc::bindings::InFlight call;
    PYBIND11_OVERRIDE_PURE(void, velkor::autograd::Op, forward, );
  }
  void backward() override {
    lumarc::bindings::InFlight call;
    PYBIND11_OVERRIDE_PURE(void, velkor::autograd::Op, backward, );
  }
};

}  // namespace velkor::autograd::ops
