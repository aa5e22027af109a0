// gemm through the BLAS Fortran interface (column-major): the row-major C = op(A) op(B) is the
// column-major C^T = op(B)^T op(A)^T, so the operands swap places and nothing is transposed.
// On OpenBLAS, or on MKL once it has been chosen (gemm_mkl.cpp).
#include "autograd/ops/gemm.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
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

#if defined(EIGEN_USE_BLAS)
// One sgemm call: the row-major product as its column-major transpose.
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

// One call of the library, on the calling thread (gemm holds kernels::BlasThreads around it, or
// runs it inside a parallel region): sgemm, or sgemv for a single row of A as stored.
void call(Blas library, bool trans_a, bool trans_b, Index m, Index n, Index k, float alpha,
          const float* a, Index lda, const float* b, Index ldb, float beta, float* c, Index ldc) {
  if (library == Blas::mkl) {
    mkl_gemm(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
#if defined(EIGEN_USE_BLAS)
  if (m == 1 && !trans_a) {
    // One row (inference on a single sample): a matrix-vector product. Stored row-major, B is
    // the column-major n x k matrix B^T (or, when trans_b, the k x n matrix B^T of op(B)).
    const char t = trans_b ? 'T' : 'N';
    const int rows = static_cast<int>(trans_b ? k : n), cols = static_cast<int>(trans_b ? n : k);
    const int ld = static_cast<int>(std::max<Index>(ldb, 1)), one = 1;
    sgemv_(&t, &rows, &cols, &alpha, b, &ld, a, &one, &beta, c, &one);
    return;
  }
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

// How gemm cuts a product: one call, or a fixed number of blocks, each one call on one thread,
// that the threads at hand share out. The cut depends on the shape alone (and on whether the
// product is assigned), never on the thread count or the machine's load, and every block is the
// same call whichever thread runs it: so a product gives the same bits on any number of threads.
//
// The libraries' own threads would not: OpenBLAS 0.3.21 splits a product otherwise at another
// thread count, and its Zen kernels then round otherwise; split by the engine on a thread count
// of the moment, a product would change its bits when a busy machine took a thread away.
struct Partition {
  enum Kind { whole, rows, columns, k_halves };
  Kind kind = whole;
  int blocks = 1;
};

// The unit of a block's rows or columns.
constexpr Index product_rows = 16;
// Smaller products are one call: OpenBLAS 0.3.21 runs a product of under 2^18 multiply-adds
// (65536 times its default GEMM_MULTITHREAD_THRESHOLD of 4) on the calling thread anyway, and at
// 2^17 (32 x 64 x 64) a second thread, woken for every product, cost the small benchmark more
// than it gained. From 2^18 up, two blocks on two threads gain: measured on two AVX-512 cores, a
// 200 x 100 x 64 product 12 us against 23 us on one thread and 35 us on OpenBLAS's own two.
constexpr double product_floor = double(1 << 18);
// An assigned A B whose inner dimension k is its longest side, below this size, is cut over the
// halves of k (product_over_k_halves).
constexpr double halves_ceiling = double(1 << 27);
// From 2^31 multiply-adds up, a product has as many blocks as it holds 2^30 multiply-adds (a
// power of two, at most max_blocks), so that more cores than two find work; below, two. A block
// repacks the operand it shares with the others: on two Zen 3 cores, four blocks of 512 x 2048 x
// 2048 (2^29 each) took 1 to 9% longer than two.
constexpr double block_work = double(1 << 30);
constexpr int max_blocks = 64;
// A matrix-vector product of at least this many matrix elements is cut in two by columns.
constexpr double vector_floor = double(1 << 16);

Partition partition_of(bool trans_a, bool trans_b, Index m, Index n, Index k, float beta) {
  if (m == 1 && !trans_a) {  // the matrix-vector path
    if (double(n) * double(k) < vector_floor || n < 2 * product_rows) return {};
    return {Partition::columns, 2};
  }
  const double work = double(m) * double(n) * double(k);
  if (work < product_floor) return {};
  if (!trans_a && !trans_b && beta == 0.0f && k >= std::max(m, n) && work < halves_ceiling) {
    return {Partition::k_halves, 2};
  }
  int blocks = 2;
  while (blocks < max_blocks && work >= 2.0 * blocks * block_work) blocks *= 2;
  // By rows of C where op(B), which every block then reads whole, is the smaller operand, else by
  // columns; large products by rows, which measured 1 to 15% ahead of columns on two Zen 3 cores
  // for the large benchmark's products (512 x 2048 x 1024 and the like, where n > m).
  const bool rows_first = work >= halves_ceiling || n <= m;
  for (const bool by_rows : {rows_first, !rows_first}) {
    const Index units = (by_rows ? m : n) / product_rows;
    if (units >= 2) {
      return {by_rows ? Partition::rows : Partition::columns,
              static_cast<int>(std::min<Index>(blocks, units))};
    }
  }
  return {};
}

// Whether the library could spread a call of this size over its own threads.
bool library_may_thread(Blas library, bool trans_a, Index m, Index n, Index k) {
  if (library == Blas::mkl) return true;
  // OpenBLAS 0.3.21 keeps a matrix-vector product of fewer than 9216 matrix elements, and a
  // product of under 2^18 multiply-adds, on the calling thread.
  if (m == 1 && !trans_a) return double(n) * double(k) >= 9216.0;
  return double(m) * double(n) * double(k) >= product_floor;
}

// The blocks of a partitioned product, shared out over `team` threads: block i of `p.blocks`.
// Over the halves of k, C = A[:, :h] B[:h, :] and P = A[:, h:] B[h:, :], then C += P: each
// thread packs half of A instead of all of it and reads the rows of B that its share of the
// optimizer's pass has just written (measured on two AVX-512 cores against a split of C by
// columns: the medium benchmark's Adam step 6 to 13% faster on OpenBLAS, 4 to 10% on MKL). P
// lives in a buffer of the calling thread's that only grows: no allocation in steady state.
void run_blocks(Blas library, const Partition& p, int team, bool trans_a, bool trans_b, Index m,
                Index n, Index k, float alpha, const float* a, Index lda, const float* b, Index ldb,
                float beta, float* c, Index ldc) {
  thread_local std::vector<float> part;
  float* sum = nullptr;
  Index h = 0;
  if (p.kind == Partition::k_halves) {
    const std::size_t size = static_cast<std::size_t>(m) * static_cast<std::size_t>(n);
    if (part.size() < size) part.resize(size);
    sum = part.data();
    // The first half a whole number of cache lines of A's rows (k >= 64 here).
    h = (k / 2 + kernels::line_floats - 1) / kernels::line_floats * kernels::line_floats;
  }
  const auto block = [&](Index i) {
    if (p.kind == Partition::k_halves) {
      const Index k0 = i ? h : 0;
      call(library, false, false, m, n, i ? k - h : h, alpha, a + k0, lda, b + k0 * ldb, ldb, 0.0f,
           i ? sum : c, i ? n : ldc);
      return;
    }
    const bool by_rows = p.kind == Partition::rows;
    const auto [i0, i1] = kernels::share_of(by_rows ? m : n, product_rows, i, p.blocks);
    if (i0 >= i1) return;
    if (by_rows) {
      call(library, trans_a, trans_b, i1 - i0, n, k, alpha, trans_a ? a + i0 : a + i0 * lda, lda, b,
           ldb, beta, c + i0 * ldc, ldc);
    } else {
      call(library, trans_a, trans_b, m, i1 - i0, k, alpha, a, lda, trans_b ? b + i0 * ldb : b + i0,
           ldb, beta, c + i0, ldc);
    }
  };
  // C += P over rows r0 to r1.
  const auto add = [&](Index r0, Index r1) {
    if (ldc == n) {
      kernels::copy_or_add(sum + r0 * n, c + r0 * n, (r1 - r0) * n, false);
      return;
    }
    for (Index i = r0; i < r1; ++i) kernels::copy_or_add(sum + i * n, c + i * ldc, n, false);
  };
#if defined(_OPENMP)
  if (team > 1) {
#pragma omp parallel num_threads(team)
    {
      // The team OpenMP gives can be smaller than asked for; the blocks are the same.
      const auto [b0, b1] = kernels::share_of_this_thread(p.blocks, 1);
      for (Index i = b0; i < b1; ++i) block(i);
      if (sum != nullptr) {
#pragma omp barrier
        const auto [r0, r1] = kernels::share_of_this_thread(m, 1);
        if (r0 < r1) add(r0, r1);
      }
    }
    return;
  }
#endif
  (void)team;
  for (Index i = 0; i < p.blocks; ++i) block(i);
  if (sum != nullptr) add(0, m);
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

// Products of up to this many multiply-adds take the transposed copy below. Measured
// with OpenBLAS 0.3.21 on AVX-512, one thread: a 32 x 64 x 64 dX product 3.9 us through the
// packing path against 0.3 us for the copy and 1.8 us for the small kernel; at 2^20 the two
// are level, and above it (128 x 256 x 128) the packing path was ahead.
constexpr double small_product = double(1 << 20);

// C = alpha A B^T + beta C for a small product, as C = alpha A (B^T) + beta C with B^T copied
// out first. OpenBLAS's small-matrix kernels cover the products with B as stored and with A
// transposed, not this one (the input gradient dY W^T of a dense layer), which otherwise goes
// through the general path that packs both operands. The copy lives in a buffer of the calling
// thread's that only grows: no allocation in steady state.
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
#if defined(EIGEN_USE_BLAS)
  if (library == Blas::openblas && m > 1 && !trans_a && trans_b &&
      product_bt_through_copy(m, n, k, alpha, a, lda, b, ldb, beta, c, ldc)) {
    return;
  }
#endif
  const Partition p = partition_of(trans_a, trans_b, m, n, k, beta);
  const int team = kernels::product_threads(p.blocks);
  // On one thread, every call is kept there; a team runs its calls inside a parallel region.
  const kernels::BlasThreads one_thread(team == 1 && library_may_thread(library, trans_a, m, n, k));
  if (p.kind == Partition::whole) {
    call(library, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  run_blocks(library, p, team, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace velkor::autograd::ops
