// gemm: C = alpha op(A) op(B) + beta C on row-major float32 storage, through the BLAS: sgemm, or
// sgemv when C is a single row and A is not transposed (inference on one sample). A small
// A B^T first copies B^T out, so that it reaches OpenBLAS's small-matrix kernels. A product of
// 2^18 multiply-adds or more is cut into blocks fixed by its shape (by rows or columns of C, or
// over the halves of k), each one call on one thread, shared out over the threads at hand: so
// every product gives the same bits on any number of threads and under any load.
// Eigen's `dst.noalias() = a * b` zeroes dst in a pass of its own and then accumulates into it;
// with beta = 0 the product is written straight away, and old contents (even NaN) are ignored.
// The products run on OpenBLAS, linked in, unless MKL has been loaded and chosen (gemm_mkl.h).
#pragma once

#include <string>

#include "autograd/tensor.h"

namespace velkor::autograd::ops {

// C: m x n, op(A): m x k, op(B): k x n; lda, ldb, ldc are the row strides of the stored A, B, C
// (A is stored k x m when trans_a). A k of 0 gives beta C (zeros when beta is 0).
void gemm(bool trans_a, bool trans_b, Index m, Index n, Index k, float alpha, const float* a,
          Index lda, const float* b, Index ldb, float beta, float* c, Index ldc);

// The library that runs every product of the process. A product reads the choice once, when it
// starts, and runs to its end on that library; MKL, once loaded, is never unloaded.
enum class Blas { openblas, mkl };
Blas blas();
// Throws std::runtime_error when choosing MKL before load_mkl has succeeded.
void set_blas(Blas library);

// The three products of a dense layer, on whole matrices whose shapes the caller has checked.
// accumulate false assigns the product, true adds it.
inline void product(const Matrix& a, const Matrix& b, Matrix& c, bool accumulate) {  // c = a b
  gemm(false, false, a.rows(), b.cols(), a.cols(), 1.0f, a.data(), a.cols(), b.data(), b.cols(),
       accumulate ? 1.0f : 0.0f, c.data(), c.cols());
}
inline void product_bt(const Matrix& a, const Matrix& b, Matrix& c, bool accumulate) {  // a b^T
  gemm(false, true, a.rows(), b.rows(), a.cols(), 1.0f, a.data(), a.cols(), b.data(), b.cols(),
       accumulate ? 1.0f : 0.0f, c.data(), c.cols());
}
inline void product_at(const Matrix& a, const Matrix& b, Matrix& c, bool accumulate) {  // a^T b
  gemm(true, false, a.cols(), b.cols(), a.rows(), 1.0f, a.data(), a.cols(), b.data(), b.cols(),
       accumulate ? 1.0f : 0.0f, c.data(), c.cols());
}

}  // namespace velkor::autograd::ops
