// NumPy views of tensor storage that stay safe when the engine reallocates that storage.
//
// Tensor.data and Tensor.grad hand Python arrays that point straight into engine matrices. Each
// exported buffer has one small base object (a capsule) that every array showing it holds, and
// that NumPy keeps as the base of every array sliced from those. While the buffer is the
// tensor's, the base keeps the Tensor wrapper (and through it the tensor's owner) alive. When
// the engine reshapes the matrix to another element count, the old buffer is handed to the base
// instead of being freed: views taken before read the values from before the reshape, and the
// buffer is freed when the last of them goes. A buffer with no view left is freed at once.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "autograd/tensor.h"
#include "bindings/numpy_conversions.h"

namespace lumarc::bindings {

// An array made by export_view; shown in signatures as the writable row-major matrix it is.
struct TensorView {
  pybind11::array array;
};

// A writable, C-contiguous float32 view of `m` (a matrix of the tensor that `wrapper` wraps).
TensorView export_view(velkor::autograd::Matrix& m, pybind11::handle wrapper);

// Installs the engine hook that hands exported buffers to their views instead of freeing them.
void install_view_retirement();

}  // namespace lumarc::bindings

namespace pybind11::detail {

template <>
struct type_caster<lumarc::bindings::TensorView> {
  static constexpr auto name = make_caster<lumarc::bindings::MatrixView>::name;
  static handle cast(const lumarc::bindings::TensorView& view, return_value_policy, handle) {
    return view.array.inc_ref();
  }
};

}  // namespace pybind11::detail
