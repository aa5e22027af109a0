// The matrix arguments of DataLoader: copied like every matrix argument (the default), or, with
// copy=False, borrowed in place from the caller's arrays.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "bindings/numpy_conversions.h"
#include "core/data_loader.h"

namespace lumarc::bindings {

// A matrix argument of DataLoader. A NumPy array with 1 or 2 dimensions stays the caller's object
// until the loader knows whether it copies or borrows it; anything else is converted on the way
// in, as every matrix argument is (and refused there, with pybind11's own TypeError, when it does
// not convert). Its signature shows the type of every other matrix argument.
struct MatrixArg {
  pybind11::object obj;
  std::optional<Matrix> converted;  // set unless obj is an ndarray
};

// The matrix a copying loader copies: any 1-D or 2-D array-like of numbers, converted to
// float32 as every matrix argument is (a 1-D array of length n becomes n x 1). TypeError for an
// array whose values do not convert; MemoryError when the copy cannot be allocated.
Matrix copied_matrix(const MatrixArg& arg, const char* name);

// The memory a borrowing loader reads: a C-contiguous float32 ndarray (np.memmap included) with
// 1 or 2 dimensions, read in place. TypeError saying what to pass otherwise.
velkor::core::MatrixSpan borrowed_matrix(const MatrixArg& arg, const char* name);

// Reports a borrowing loader's arrays to the cycle collector: custom_type_setup of DataLoader.
void gc_loader_arrays(PyHeapTypeObject* heap_type);

}  // namespace lumarc::bindings

namespace pybind11::detail {

template <>
struct type_caster<lumarc::bindings::MatrixArg> {
  PYBIND11_TYPE_CASTER(lumarc::bindings::MatrixArg, make_caster<lumarc::bindings::Matrix>::name);
  bool load(handle src, bool convert) {
    if (!src) return false;
    if (isinstance<array>(src)) {
      const auto dims = reinterpret_borrow<array>(src).ndim();
      if (dims != 1 && dims != 2) return false;  // as the matrix caster refuses it
      value.obj = reinterpret_borrow<object>(src);
      return true;
    }
    make_caster<lumarc::bindings::Matrix> matrix;
    if (!matrix.load(src, convert)) return false;
    value.obj = reinterpret_borrow<object>(src);
    value.converted = cast_op<lumarc::bindings::Matrix&&>(std::move(matrix));
    return true;
  }
};

}  // namespace pybind11::detail
