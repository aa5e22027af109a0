// The representations of layers, models and loaders (reprs.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "core/data_loader.h"

namespace lumarc::bindings {

// "DenseLayer(input_dim=4, output_dim=16)", "ReLULayer()", "LeakyReLULayer(alpha=0.01)"; a
// model as its class name and one line per child in add_module order, named by the attribute
// that holds it, nested models indented, with parameter counts and the total.
std::string layer_repr(pybind11::handle self);

// ceil(rows / batch_size), or floor with drop_last.
std::uint64_t batches_per_epoch(const velkor::core::DataLoader& loader);

// Rows, columns, target columns, batch size, batches per epoch, shuffle and drop_last.
std::string loader_repr(const velkor::core::DataLoader& loader);

}  // namespace lumarc::bindings
