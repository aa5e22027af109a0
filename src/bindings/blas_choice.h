// set_blas and get_blas: which library runs the matrix products (OpenBLAS or MKL).
#pragma once

#include <pybind11/pybind11.h>

namespace lumarc::bindings {

// Defines the two module-level functions; bind_training calls it last.
void def_blas_functions(pybind11::module_& m);

}  // namespace lumarc::bindings
