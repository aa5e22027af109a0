// How matrices cross the boundary. Matrix arguments and results are copied by pybind11's Eigen
// caster; MatrixView exposes engine storage to NumPy without a copy; ConstMatrixRef reads a
// float32 C-contiguous caller array in place.
#pragma once

#include <pybind11/eigen.h>

#include "autograd/tensor.h"

namespace lumarc::bindings {

using velkor::autograd::Matrix;
using MatrixView = Eigen::Map<Matrix>;
using ConstMatrixRef = Eigen::Ref<const Matrix>;

}  // namespace lumarc::bindings
