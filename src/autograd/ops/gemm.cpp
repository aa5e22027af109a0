// gemm through the BLAS Fortran interface (column-major): the row-major C = op(A) op(B) is the
// column-major C^T = op(B)^T op(A)^T, so the operands swap places and nothing is transposed.
// On OpenBLAS, or on MKL once it has been chosen (gemm_mkl.cpp).
#include "autograd/ops/gemm.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <vector>

#if defined(_OPENMP)
#include <omp.h>
#endif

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

#if defined(EIGEN_USE_BLAS)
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
#endif

// C = alpha A B, nothing transposed and nothing accumulated, for a product in the range gemm
// splits whose inner dimension k is its longest side (a first layer on wide inputs): two
// products over the halves of k, C = A[:, :h] B[:h, :] and P = A[:, h:] B[h:, :], then C += P.
// The halves are fixed by the shape, so the result has the same bits on any number of threads:
// with two or more, the halves run at the same time, and on OpenBLAS each is split further by
// rows or columns where there are threads to spare (not on MKL, whose generated kernels are
// made per shape: a block could round otherwise than its half); with one, one after the other.
// Measured on two AVX-512 cores against the split of C by columns, the two builds alternating:
// the medium benchmark's Adam step 1 to 13% faster on OpenBLAS 0.3.21 (6 to 13% in 10 rounds of
// 11), its SGD step 4 to 7%, and on MKL its Adam step 4 to 10%. Each thread packs half of A
// instead of all of it, and reads the rows of B that its share of the optimizer's pass has just
// written. P lives in a buffer of the calling thread's that only grows: no allocation in steady
// state.
void product_over_k_halves(Blas library, Index m, Index n, Index k, float alpha, const float* a,
                           Index lda, const float* b, Index ldb, float* c, Index ldc, int threads) {
  thread_local std::vector<float> part;
  const std::size_t size = static_cast<std::size_t>(m) * static_cast<std::size_t>(n);
  if (part.size() < size) part.resize(size);
  float* p = part.data();
  // The first half a whole number of cache lines of A's rows; k >= 2 product_rows here.
  const Index h = (k / 2 + kernels::line_floats - 1) / kernels::line_floats * kernels::line_floats;
  const bool by_rows = n <= m;
  const bool subdivide = library != Blas::mkl;
  // C = alpha A B for rows and columns of A and B, on the calling thread.
  const auto product = [&](Index mm, Index nn, Index kk, const float* aa, const float* bb,
                           float* cc, Index lc) {
    if (library == Blas::mkl) {
      mkl_gemm(false, false, mm, nn, kk, alpha, aa, lda, bb, ldb, 0.0f, cc, lc);
      return;
    }
#if defined(EIGEN_USE_BLAS)
    sgemm_rows(false, false, mm, nn, kk, alpha, aa, lda, bb, ldb, 0.0f, cc, lc);
#endif
  };
  // Half `which` of the product, the block `index` of `count` of its result.
  const auto half = [&](int which, Index index, Index count) {
    const Index k0 = which ? h : 0;
    const Index kk = which ? k - h : h;
    float* out = which ? p : c;
    const Index ld = which ? n : ldc;
    const auto [i0, i1] = kernels::share_of(by_rows ? m : n, kernels::product_rows, index, count);
    if (i0 >= i1) return;
    if (by_rows) {
      product(i1 - i0, n, kk, a + i0 * lda + k0, b + k0 * ldb, out + i0 * ld, ld);
    } else {
      product(m, i1 - i0, kk, a + k0, b + k0 * ldb + i0, out + i0, ld);
    }
  };
  const auto add = [&](Index r0, Index r1) {
    if (ldc == n) {
      kernels::copy_or_add(p + r0 * n, c + r0 * n, (r1 - r0) * n, false);
      return;
    }
    for (Index i = r0; i < r1; ++i) kernels::copy_or_add(p + i * n, c + i * ldc, n, false);
  };
#if defined(_OPENMP)
  if (threads > 1) {
#pragma omp parallel num_threads(threads)
    {
      const int t = omp_get_thread_num();
      const int team = omp_get_num_threads();            // can be fewer than asked for
      const int first = subdivide ? (team + 1) / 2 : 1;  // threads on the first half
      const int second = subdivide ? team - first : 1;
      if (team == 1) {
        half(0, 0, 1);
        half(1, 0, 1);
      } else if (t < first) {
        half(0, t, first);
      } else if (t - first < second) {
        half(1, t - first, second);
      }
#pragma omp barrier
      const auto [r0, r1] = kernels::share_of_this_thread(m, 1);
      if (r0 < r1) add(r0, r1);
    }
    return;
  }
#endif
  (void)threads, (void)subdivide;
  half(0, 0, 1);
  half(1, 0, 1);
  add(0, m);
}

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
  const Blas library = blas_in_use.load(std::memory_order_acquire);
#if !defined(EIGEN_USE_BLAS)
  const bool linked = library == Blas::mkl;  // no sgemm of OpenBLAS's to split
#else
  const bool linked = true;
#endif
  if (linked && !trans_a && !trans_b && beta == 0.0f && m > 1 && k >= std::max(m, n) &&
      kernels::product_in_split_range(m, n, k)) {
    const kernels::BlasThreads threads;  // both libraries follow it (MKL through its GNU layer)
    product_over_k_halves(library, m, n, k, alpha, a, lda, b, ldb, c, ldc,
                          kernels::product_threads(m, n, k));
    return;
  }
  if (library == Blas::mkl) {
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
