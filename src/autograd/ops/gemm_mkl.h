// Intel oneMKL as an optional second library for the products, loaded at run time (dlopen of
// its single dynamic library, libmkl_rt), never linked: OpenBLAS stays the default and a build
// or a wheel carries no MKL. Loading configures MKL for this engine through its API: the GNU
// OpenMP threading layer (the libgomp pool the engine and OpenBLAS already use) and strict
// conditional numerical reproducibility, so that a product gives the same bits at any thread
// count. Small products run through kernels MKL generates for their exact shape (its JIT GEMM),
// the others through its sgemm.
#pragma once

#include <stdexcept>
#include <string>

#include "autograd/tensor.h"

namespace velkor::autograd::ops {

// Thrown by load_mkl where MKL offers no strict reproducible mode on this processor: MKL itself
// works, but not with the same bits at any thread count.
struct MklRefusesProcessor : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Loads and configures MKL from the libmkl_rt at `path`; once it has succeeded, later calls
// return at once (whatever the path). Throws std::runtime_error naming what failed: a library
// that does not load, lacks a function or is already used in this process with another
// threading layer; MklRefusesProcessor where it cannot give reproducible results here.
void load_mkl(const std::string& path);
bool mkl_loaded();

// gemm on MKL (the caller has handled the empty shapes); only once mkl_loaded().
void mkl_gemm(bool trans_a, bool trans_b, Index m, Index n, Index k, float alpha, const float* a,
              Index lda, const float* b, Index ldb, float beta, float* c, Index ldc);

// How many product shapes MKL has been asked for a kernel (for tests): at most mkl_jit_capacity,
// beyond which a new shape runs through sgemm.
constexpr int mkl_jit_capacity = 512;
int mkl_shapes_seen();

}  // namespace velkor::autograd::ops
