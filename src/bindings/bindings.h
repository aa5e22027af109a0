// The five registration functions that fill the lumarc_core module, in the order the module
// entry calls them: every base class and every argument type is registered before its users.
#pragma once

#include <pybind11/pybind11.h>

namespace lumarc::bindings {

void bind_core(pybind11::module_& m);  // set_seed, Tensor, Op, Tape, Layer, Module, DataLoader
void bind_objectives(pybind11::module_& m);  // losses and regularizers
void bind_optimizers(pybind11::module_& m);  // optimizers
void bind_layers(pybind11::module_& m);      // DenseLayer, ReLULayer, LeakyReLULayer
void bind_training(pybind11::module_& m);    // JITGraph, History, then the additions below
// Classes added after the first release, registered by bind_training after every class of that
// release: BinaryCrossEntropyLoss; the later activation layers (TanhLayer, SigmoidLayer), then
// Sequential.
void bind_added_objectives(pybind11::module_& m);
void bind_added_layers(pybind11::module_& m);
// History, registered by bind_training after JITGraph and before the method that returns it.
void bind_history(pybind11::module_& m);

}  // namespace lumarc::bindings
