// The matrix arguments of DataLoader: copied like every matrix argument (the default), or, with
// copy=False, borrowed in place from the caller's arrays.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "bindings/numpy_conversions.h"
#include "bindings/pybind11_casters.h"
#include "core/data_loader.h"

namespace lumarc::bindings {

// The matrix a copying loader copies: any 1-D or 2-D array-like of numbers, converted to
// float32 as every matrix argument is (a 1-D array of length n becomes n x 1). TypeError for an
// array whose values do not convert; MemoryError when the copy cannot be allocated.
Matrix copied_matrix(const MatrixArg& arg, const char* name);

// The memory a borrowing loader reads: a C-contiguous float32 ndarray (np.memmap included) with
// 1 or 2 dimensions, read in place. TypeError saying what to pass otherwise. An array whose data
// is not aligned for float32 (as arrays rebuilt from a byte stream, such as Dask's, can be) is
// replaced in `arg` by an aligned copy, which the loader then holds: reading floats at an
// unaligned address is undefined behaviour.
velkor::core::MatrixSpan borrowed_matrix(MatrixArg& arg, const char* name);

// Reports a borrowing loader's arrays to the cycle collector: custom_type_setup of DataLoader.
void gc_loader_arrays(PyHeapTypeObject* heap_type);

}  // namespace lumarc::bindings
