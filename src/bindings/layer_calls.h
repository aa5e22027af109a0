// What every layer's forward and __call__ do when Python calls them.
#pragma once

#include <pybind11/pybind11.h>

#include "autograd/tape.h"
#include "bindings/keep_owner.h"
#include "bindings/pybind11_casters.h"
#include "core/layer.h"

namespace lumarc::bindings {

// Runs the layer's forward. An input that is not one of the tape's own tensors is held by a
// recording tape: its recorded ops read that input on every backward pass, after Python may
// have dropped the input and its owner.
inline velkor::autograd::Tensor* forward_from_python(velkor::core::Layer& layer,
                                                     velkor::autograd::Tape& tape,
                                                     velkor::autograd::Tensor& input) {
  if (tape.record_ops && !tape.owns(&input)) {
    tape.holds.push_back(hold(pybind11::cast(&input, pybind11::return_value_policy::reference)));
  }
  return layer.forward(tape, input);
}

// Binds forward and __call__ (arguments `tape` and `input`, by position or keyword) with the given
// docstrings (null: none); the result is a tape tensor whose new wrapper keeps the tape alive.
template <class PyClass>
void def_forward(PyClass& cls, const char* forward_doc, const char* call_doc) {
  using Self = typename PyClass::type;
  auto call = [](Self& self, velkor::autograd::Tape& tape, velkor::autograd::Tensor& input) {
    return forward_from_python(self, tape, input);
  };
  cls.def("forward", call, pybind11::return_value_policy::reference, keep_owner<0, 2>(),
          initialized_args(), pybind11::arg("tape"), pybind11::arg("input"), forward_doc);
  cls.def("__call__", call, pybind11::return_value_policy::reference, keep_owner<0, 2>(),
          initialized_args(), pybind11::arg("tape"), pybind11::arg("input"), call_doc);
}

}  // namespace lumarc::bindings
