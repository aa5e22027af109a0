// The kernels' dispatch (which instruction set's table runs) and their split over threads.
#include "kernels/kernels.h"

#include <algorithm>
#include <atomic>

#if defined(_OPENMP)
#include <omp.h>

// OpenBLAS's own thread count: what threadpoolctl and openblas_set_num_threads limit (one thread
// per model when several Python threads train at once), so the kernels follow the same limit.
extern "C" int openblas_get_num_threads(void);
#endif

namespace velkor::kernels {

#if defined(LUMARC_ISA_KERNELS)
namespace avx512 { extern const Table table; }
namespace avx2 { extern const Table table; }
#endif
namespace baseline { extern const Table table; }

namespace {

struct Available {
  const Table* tables[3];
  int count = 0;
};

const Available& tables_here() {
  static const Available here = [] {
    Available a;
#if defined(LUMARC_ISA_KERNELS)
    // __builtin_cpu_supports also checks that the operating system saves the wide registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) a.tables[a.count++] = &avx512::table;
    if (__builtin_cpu_supports("x86-64-v3")) a.tables[a.count++] = &avx2::table;
#endif
    a.tables[a.count++] = &baseline::table;
    return a;
  }();
  return here;
}

// Chosen when the library loads (a static initializer), read by every kernel call.
std::atomic<const Table*> chosen{tables_here().tables[0]};

// Measured on a two-core AVX-512 machine (benchmarks/kernel_threshold.cpp, figures in
// benchmarks/README.md): below 2^15 elements starting the second thread costs more than it
// saves; from 2^20 (4 MB an array) a pass streams from memory at the rate one core already
// draws, and two threads were slower.
std::atomic<Index> threshold{Index{1} << 15};
constexpr Index ceiling = Index{1} << 20;

// Work is split into blocks of a fixed size (whatever the thread count; whole rows for
// matrices), handed out to the threads in order. Every element is computed by the same code on
// any split, so the split changes timing only.
constexpr Index block_elements = 1 << 14;

// The threads for `work` elements: 1 outside [threshold, ceiling), inside a parallel region, or
// where OpenMP or OpenBLAS is limited to one thread.
int thread_count(Index work) {
#if defined(_OPENMP)
  if (work < threshold.load(std::memory_order_relaxed) || work >= ceiling || omp_in_parallel()) {
    return 1;
  }
  return std::max(1, std::min(omp_get_max_threads(), openblas_get_num_threads()));
#else
  (void)work;
  return 1;
#endif
}

// f(begin, end) over [0, n) in fixed blocks, on threads when n is large.
template <class F>
void split(Index n, Index work, Index block, const F& f) {
  const int threads = thread_count(work);
  if (threads == 1 || n <= block) {
    f(Index{0}, n);
    return;
  }
  const Index blocks = (n + block - 1) / block;
#if defined(_OPENMP)
#pragma omp parallel for num_threads(threads) schedule(static)
#endif
  for (Index i = 0; i < blocks; ++i) f(i * block, std::min(n, (i + 1) * block));
}

// Rows of `cols` floats in one block: about block_elements, at least one row.
Index rows_per_block(Index cols) {
  return std::max<Index>(1, block_elements / std::max<Index>(cols, 1));
}

const Table& t() {
  const Table* p = chosen.load(std::memory_order_relaxed);
  return p ? *p : *tables_here().tables[0];  // a call from another library's static initializer
}

}  // namespace

int available_count() { return tables_here().count; }
const Table& available(int i) { return *tables_here().tables[i]; }
const Table& active() { return t(); }
void select(const Table& table) { chosen.store(&table, std::memory_order_relaxed); }
Index parallel_threshold() { return threshold.load(std::memory_order_relaxed); }
void set_parallel_threshold(Index n) { threshold.store(n, std::memory_order_relaxed); }

// Matrices split by blocks of rows.

void add_bias(const float* x, const float* b, float* y, Index rows, Index cols) {
  const Table& k = t();
  split(rows, rows * cols, rows_per_block(cols), [&](Index r0, Index r1) {
    k.add_bias(x + r0 * cols, b, y + r0 * cols, r1 - r0, cols, cols);
  });
}

void bias_relu(const float* z, const float* b, float* a, float* h, Index rows, Index cols) {
  const Table& k = t();
  split(rows, rows * cols, rows_per_block(cols), [&](Index r0, Index r1) {
    const Index o = r0 * cols;
    k.bias_relu(z + o, b, a + o, h + o, r1 - r0, cols, cols);
  });
}

void relu(const float* x, float* y, Index n) {
  const Table& k = t();
  split(n, n, block_elements, [&](Index e0, Index e1) { k.relu(x + e0, y + e0, e1 - e0); });
}

void leaky_relu(const float* x, float* y, Index n, float alpha) {
  const Table& k = t();
  split(n, n, block_elements,
        [&](Index e0, Index e1) { k.leaky_relu(x + e0, y + e0, e1 - e0, alpha); });
}

void relu_grad(const float* x, const float* gy, float* gx, Index n, bool assign) {
  const Table& k = t();
  split(n, n, block_elements,
        [&](Index e0, Index e1) { k.relu_grad(x + e0, gy + e0, gx + e0, e1 - e0, assign); });
}

void leaky_relu_grad(const float* x, const float* gy, float* gx, Index n, float alpha,
                     bool assign) {
  const Table& k = t();
  split(n, n, block_elements, [&](Index e0, Index e1) {
    k.leaky_relu_grad(x + e0, gy + e0, gx + e0, e1 - e0, alpha, assign);
  });
}

void copy_or_add(const float* from, float* to, Index n, bool assign) {
  const Table& k = t();
  split(n, n, block_elements,
        [&](Index e0, Index e1) { k.copy_or_add(from + e0, to + e0, e1 - e0, assign); });
}

// The column sums stay on one thread: split by columns, two threads write the cache line at
// their boundary row after row, and no size measured faster (benchmarks/kernel_threshold.cpp).
void column_sums(const float* g, float* gb, Index rows, Index cols, bool assign) {
  if (rows == 0) {
    if (assign) std::fill(gb, gb + cols, 0.0f);
    return;
  }
  t().column_sums(g, gb, rows, cols, cols, assign);
}

void relu_grad_column_sums(const float* x, const float* gy, float* gx, float* gb, Index rows,
                           Index cols, bool assign, bool assign_bias) {
  if (rows == 0) {
    if (gb && assign_bias) std::fill(gb, gb + cols, 0.0f);
    return;
  }
  t().relu_grad_column_sums(x, gy, gx, gb, rows, cols, cols, assign, assign_bias);
}

void sgd(float* w, const float* g, float rate, Index n) {
  const Table& k = t();
  split(n, n, block_elements, [&](Index e0, Index e1) { k.sgd(w + e0, g + e0, rate, e1 - e0); });
}

void add_scaled(float* g, const float* w, float l2, Index n) {
  const Table& k = t();
  split(n, n, block_elements,
        [&](Index e0, Index e1) { k.add_scaled(g + e0, w + e0, l2, e1 - e0); });
}

void adam(float* w, float* m, float* v, const float* g, Index n, const AdamConstants& c) {
  const Table& k = t();
  split(n, n, block_elements, [&](Index e0, Index e1) {
    k.adam(w + e0, m + e0, v + e0, g + e0, e1 - e0, c);
  });
}

float softmax_xent_row(float* z, const float* tr, Index hot, Index cols, bool grad, float r) {
  return t().softmax_xent_row(z, tr, hot, cols, grad, r);
}

void gather_rows(const float* src, Index cols, const int* rows, Index count,
                 float* dst) {
  const Table& k = t();
  split(count, count * cols, rows_per_block(cols), [&](Index r0, Index r1) {
    k.gather_rows(src, cols, rows + r0, r1 - r0, dst + r0 * cols);
  });
}

void exp_nonpositive(const float* x, float* y, Index n) {
  const Table& k = t();
  split(n, n, block_elements,
        [&](Index e0, Index e1) { k.exp_nonpositive(x + e0, y + e0, e1 - e0); });
}

float softmax_xent_rows(float* z, const float* tr, const float* classes, Index rows, Index cols,
                        bool grad, float r) {
  return t().softmax_xent_rows(z, tr, classes, rows, cols, grad, r);
}

void log_positive(const float* x, float* y, Index n) {
  const Table& k = t();
  split(n, n, block_elements,
        [&](Index e0, Index e1) { k.log_positive(x + e0, y + e0, e1 - e0); });
}

}  // namespace velkor::kernels
