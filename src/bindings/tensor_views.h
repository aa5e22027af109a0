// NumPy views of tensor storage that stay safe when the engine reallocates that storage.
//
// Tensor.data and Tensor.grad hand Python arrays that point straight into engine matrices. A
// matrix that is later reshaped to another element count gets a new buffer; the old one is
// not freed while an array may still point into it: it is retired and kept until the Tensor
// wrapper, which every such array holds as its base, is gone. Such an array then reads the
// values the tensor had before the reshape, never freed memory.
#pragma once

#include <pybind11/pybind11.h>

#include "autograd/tensor.h"
#include "bindings/numpy_conversions.h"

namespace lumarc::bindings {

// A writable view of `m` (a matrix of the tensor that `wrapper` wraps) for the getters.
MatrixView export_view(velkor::autograd::Matrix& m, pybind11::handle wrapper);

// Installs the engine hook that retires exported buffers instead of freeing them.
void install_view_retirement();

}  // namespace lumarc::bindings
