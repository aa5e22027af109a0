// NumPy views of tensor storage that stay safe when the engine reallocates that storage.
//
// Tensor.data and Tensor.grad hand Python arrays that point straight into engine matrices. Each
// exported buffer has one small base object (a capsule) that every array showing it holds, and
// that NumPy keeps as the base of every array sliced from those. While a tensor owns the buffer,
// views read and write the tensor. When the tensor lets go of it (a reshape to another element
// count, or the tensor's destruction with its tape or layer), the buffer is handed to the base
// instead of being freed: the views keep the last values, and the buffer is freed when the last
// of them goes. A buffer with no view left is freed at once. Views keep nothing else alive.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "autograd/tensor.h"
#include "bindings/numpy_conversions.h"
#include "bindings/pybind11_casters.h"

namespace lumarc::bindings {

// A writable, C-contiguous float32 view of `m`, a tensor's value or gradient.
TensorView export_view(velkor::autograd::Matrix& m);

// Installs the engine hook that hands exported buffers to their views instead of freeing them.
void install_view_retirement();

}  // namespace lumarc::bindings
