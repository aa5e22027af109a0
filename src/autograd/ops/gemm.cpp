// gemm through the BLAS Fortran interface (column-major): the row-major C = op(A) op(B) is the
// column-major C^T = op(B)^T op(A)^T, so the operands swap places and nothing is transposed.
// On OpenBLAS, or on MKL once it has been chosen (gemm_mkl.cpp).
#include "autograd/ops/gemm.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#if defined(EIGEN_USE_BLAS)
// OpenBLAS's out-of-place transposed copy (an extension of the BLAS; row-major order 101,
// transposed 112).
extern "C" void cblas_somatcopy(int order, int trans, int rows, int cols, float alpha,
                                const float* a, int lda, float* b, int ldb);
#endif

#include "autograd/ops/gemm_mkl.h"
#include "kernels/kernels.h"

namespace velkor::autograd::ops {

namespace {
std::atomic<Blas> blas_in_use{Blas::openblas};
}  // namespace

Blas blas() { return blas_in_use.load(std::memory_order_acquire); }

void set_blas(Blas library) {
  if (library == Blas::mkl && !mkl_loaded()) {
    throw std::runtime_error("set_blas: MKL is not loaded (call load_mkl first)");
  }
  blas_in_use.store(library, std::memory_order_release);
}

#if defined(EIGEN_USE_BLAS)
namespace {

// One sgemm call: the row-major product as its column-major transpose. Inside a parallel region
// OpenBLAS's OpenMP build runs it on the calling thread alone.
void sgemm_rows(bool trans_a, bool trans_b, Index m, Index n, Index k, float alpha, const float* a,
                Index lda, const float* b, Index ldb, float beta, float* c, Index ldc) {
  const char ta = trans_b ? 'T' : 'N';
  const char tb = trans_a ? 'T' : 'N';
  const int mm = static_cast<int>(n), nn = static_cast<int>(m), kk = static_cast<int>(k);
  // A leading dimension must be at least 1 even where the stored matrix has no columns.
  const int la = static_cast<int>(std::max<Index>(ldb, 1));
  const int lb = static_cast<int>(std::max<Index>(lda, 1));
  const int lc = static_cast<int>(std::max<Index>(ldc, 1));
  sgemm_(&ta, &tb, &mm, &nn, &kk, &alpha, b, &la, a, &lb, &beta, c, &lc);
}

// Products of up to this many multiply-adds (m n k) take the transposed copy below. Measured
// with OpenBLAS 0.3.21 on AVX-512, one thread: a 32 x 64 x 64 dX product 3.9 us through the
// packing path against 0.3 us for the copy and 1.8 us for the small kernel; at 2^20 the two
// are level, and above it (128 x 256 x 128) the packing path was ahead.
constexpr double small_product = double(1 << 20);

// C = alpha A B^T + beta C for a small product, as C = alpha A (B^T) + beta C with B^T copied
// out first. OpenBLAS's small-matrix kernels cover the products with B as stored and with A
// transposed, not this one (the input gradient dY W^T of a dense layer), which otherwise goes
// through the general path that packs both operands. On every shape measured both paths gave the
// same bits; where they would not, the plain walk and the fused replay still agree, as both come
// here. The copy lives in a buffer of the calling thread's that only grows: no allocation in
// steady state.
bool product_bt_through_copy(Index m, Index n, Index k, float alpha, const float* a, Index lda,
                             const float* b, Index ldb, float beta, float* c, Index ldc) {
  if (double(m) * double(n) * double(k) > small_product) return false;
  thread_local std::vector<float> bt;
  const std::size_t size = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
  if (bt.size() < size) bt.resize(size);
  // B: n x k (row stride ldb) becomes B^T: k x n, row stride n.
  const int nn = static_cast<int>(n), kk = static_cast<int>(k);
  cblas_somatcopy(101, 112, nn, kk, 1.0f, b, static_cast<int>(ldb), bt.data(), nn);
  gemm(false, false, m, n, k, alpha, a, lda, bt.data(), n, beta, c, ldc);
  return true;
}

}  // namespace
#endif

void gemm(bool trans_a, bool trans_b, Index m, Index n, Index k, float alpha, const float* a,
          Index lda, const float* b, Index ldb, float beta, float* c, Index ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (Index i = 0; i < m; ++i) {
      float* ci = c + i * ldc;
      for (Index j = 0; j < n; ++j) ci[j] = beta == 0.0f ? 0.0f : beta * ci[j];
    }
    return;
  }
  if (blas_in_use.load(std::memory_order_acquire) == Blas::mkl) {
    const kernels::BlasThreads threads;  // MKL's GNU layer follows it as OpenBLAS does
    mkl_gemm(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
#if defined(EIGEN_USE_BLAS)
  // OpenBLAS 0.3.21 runs on the calling thread a matrix-vector product of fewer than 9216
  // matrix elements and a matrix product of up to 2^18 multiply-adds (65536 times its default
  // GEMM_MULTITHREAD_THRESHOLD of 4); those skip the look at the machine's load (a clock
  // reading each: 1.5% of the small benchmark MLP's step, whose products are all that small).
  const bool vector = m == 1 && !trans_a;
  const double size = vector ? double(n) * double(k) : double(m) * double(n) * double(k);
  const kernels::BlasThreads threads(size >= (vector ? 9216.0 : double(1 << 18)));
  if (vector) {
    // One row (inference on a single sample): a matrix-vector product. Stored row-major, B is
    // the column-major n x k matrix B^T (or, when trans_b, the k x n matrix B^T of op(B)).
    const char t = trans_b ? 'T' : 'N';
    const int rows = static_cast<int>(trans_b ? k : n), cols = static_cast<int>(trans_b ? n : k);
    const int ld = static_cast<int>(std::max<Index>(ldb, 1)), one = 1;
    sgemv_(&t, &rows, &cols, &alpha, b, &ld, a, &one, &beta, c, &one);
    return;
  }
  if (!trans_a && trans_b &&
      product_bt_through_copy(m, n, k, alpha, a, lda, b, ldb, beta, c, ldc)) {
    return;
  }
#if defined(_OPENMP)
  const int split = kernels::product_threads(m, n, k);
  if (split > 1) {
    // Each thread one block of C, whatever the team's size: a block of rows with the same rows
    // of op(A), where op(B), which every thread then reads whole, is the smaller operand, else
    // a block of columns with the same columns of op(B). Inside the region OpenBLAS runs each
    // call on its calling thread.
    const bool by_rows = n <= m;
    const Index extent = by_rows ? m : n;
#pragma omp parallel num_threads(split)
    {
      const auto [i0, i1] = kernels::share_of_this_thread(extent, kernels::product_rows);
      if (i0 < i1 && by_rows) {
        sgemm_rows(trans_a, trans_b, i1 - i0, n, k, alpha, trans_a ? a + i0 : a + i0 * lda, lda, b,
                   ldb, beta, c + i0 * ldc, ldc);
      } else if (i0 < i1) {
        sgemm_rows(trans_a, trans_b, m, i1 - i0, k, alpha, a, lda, trans_b ? b + i0 * ldb : b + i0,
                   ldb, beta, c + i0, ldc);
      }
    }
    return;
  }
#endif
  sgemm_rows(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
#else
  using Stride = Eigen::OuterStride<>;
  using ConstMap = Eigen::Map<const Matrix, 0, Stride>;
  Eigen::Map<Matrix, 0, Stride> cm(c, m, n, Stride(ldc));
  const ConstMap am(a, trans_a ? k : m, trans_a ? m : k, Stride(lda));
  const ConstMap bm(b, trans_b ? n : k, trans_b ? k : n, Stride(ldb));
  if (beta == 0.0f)
    cm.setZero();
  else
    cm *= beta;
  if (trans_a && trans_b)
    cm.noalias() += alpha * am.transpose() * bm.transpose();
  else if (trans_a)
    cm.noalias() += alpha * am.transpose() * bm;
  else if (trans_b)
    cm.noalias() += alpha * am * bm.transpose();
  else
    cm.noalias() += alpha * am * bm;
#endif
}

}  // namespace velkor::autograd::ops
