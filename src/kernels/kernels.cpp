// The kernels' dispatch (which instruction set's table runs) and their split over threads.
#include "kernels/kernels.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#if defined(_OPENMP)
#include <omp.h>

// OpenBLAS's own thread count: what threadpoolctl and openblas_set_num_threads limit (one thread
// per model when several Python threads train at once), so the kernels follow the same limit.
extern "C" int openblas_get_num_threads(void);
#endif

namespace velkor::kernels {

#if defined(LUMARC_ISA_KERNELS)
namespace avx512 {
extern const Table table;
}
namespace avx2 {
extern const Table table;
}
#endif
namespace baseline {
extern const Table table;
}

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
// saves. Above it two threads gain at every size measured on an idle machine, up to 2^21
// elements (1.8 to 2 times faster from 2^20 up); a busy machine runs every pass on one thread.
std::atomic<Index> threshold{Index{1} << 15};

// A pass of at most block_elements elements (or rows of about as many) stays on one thread;
// a larger one is cut into one contiguous share a thread, as equal as whole cache lines (whole
// rows for matrices) allow, so that the threads finish together. Fixed blocks of block_elements
// handed out in order left one thread with up to a whole block more: 4 blocks against 2.1 for
// the medium benchmark's batch copy, 7 against 6 for its Adam pass over the first weights.
// Every element is computed by the same code on any split, so the split changes timing only.
constexpr Index block_elements = 1 << 14;

// Set in a child made by fork(). libgomp's thread pool does not survive fork: the child keeps
// the parent's pool records but none of its threads, so a parallel region there waits for ever
// for workers that do not exist (GCC bug 52303); and OpenBLAS's OpenMP build waits for ever for
// the thread buffers a product running in another thread of the parent held when it forked.
// So the child runs the engine's passes on one thread, and every thread of the child asks
// OpenMP for one thread before its first product (BlasThreads), which OpenBLAS follows.
std::atomic<bool> forked{false};

void after_fork_in_child() { forked.store(true, std::memory_order_relaxed); }

// Registered once, when the library loads; glibc drops the handler if the library is unloaded.
const bool fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;

// A busy machine. A parallel region waits at its end for its slowest thread; when other
// processes keep the cores busy, a worker thread is often not running when a region starts (or
// is spinning, as libgomp's idle threads do, while the thread with the work waits for a core),
// and each region then costs a scheduler time slice instead of microseconds: measured, training
// took 5 to 25 times as long on two threads as on one. So the passes, and the products' blocks
// (product_threads), run on one thread while LoadWatch says the machine is busy.
std::atomic<bool> check_load{true};

LoadWatch watch;

#if defined(_OPENMP)
using Clock = std::chrono::steady_clock;
std::atomic_flag checking = ATOMIC_FLAG_INIT;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The machine's runnable threads now (the fourth field of /proc/loadavg, "runnable/total", a
// count at the moment of reading, unlike the averages before it), this thread included; -1
// where it cannot be read. No allocation: one small read.
int runnable_threads() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  const char* p = text;
  for (int field = 0; field < 3; ++p) {
    if (*p == '\0') return -1;
    if (*p == ' ') ++field;
  }
  int n = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p, digits = true) n = n * 10 + (*p - '0');
  return digits && *p == '/' ? n : -1;
}

// Whether other work keeps the cores busy, for a caller about to use `threads` threads. One
// thread reads when a reading is due while the others use the last answer.
bool machine_busy(int threads) {
  if (!check_load.load(std::memory_order_relaxed)) return false;
  const std::int64_t now = now_ns();
  if (watch.due(now) && !checking.test_and_set(std::memory_order_acquire)) {
    watch.reading(now, runnable_threads(), omp_get_num_procs(), threads);
    checking.clear(std::memory_order_release);
  }
  return watch.busy(now);
}
#endif

#if defined(_OPENMP)
// The threads OpenMP and OpenBLAS allow, at most `cap`: 1 inside a parallel region, in a forked
// child, or on a busy machine.
int allowed_threads(int cap) {
  if (omp_in_parallel() || forked.load(std::memory_order_relaxed)) return 1;
  const int threads =
      std::max(1, std::min({omp_get_max_threads(), openblas_get_num_threads(), cap}));
  return threads > 1 && machine_busy(threads) ? 1 : threads;
}
#endif

// The threads for `work` elements: 1 below the threshold, else what allowed_threads gives.
int thread_count(Index work) {
#if defined(_OPENMP)
  if (work < threshold.load(std::memory_order_relaxed)) return 1;
  return allowed_threads(std::numeric_limits<int>::max());
#else
  (void)work;
  return 1;
#endif
}

// f(begin, end) over [0, n) units (elements or rows), on threads when `work` is large and n
// is more than one `block`: one share a thread, a multiple of `unit`, the last share shorter.
template <class F>
void split(Index n, Index work, Index block, Index unit, const F& f) {
  const int threads = thread_count(work);
  if (threads == 1 || n <= block) {
    f(Index{0}, n);
    return;
  }
#if defined(_OPENMP)
#pragma omp parallel num_threads(threads)
#endif
  {
    const Share s = share_of_this_thread(n, unit);
    if (s.begin < s.end) f(s.begin, s.end);
  }
}

template <class F>
void split_elements(Index n, const F& f) {
  split(n, n, block_elements, line_floats, f);
}

// A block of rows of `cols` floats is about block_elements, at least one row: a matrix of no
// more rows stays on one thread.
template <class F>
void split_rows(Index rows, Index cols, const F& f) {
  const Index block = std::max<Index>(1, block_elements / std::max<Index>(cols, 1));
  split(rows, rows * cols, block, 1, f);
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

int product_threads(int blocks) {
#if defined(_OPENMP)
  return blocks > 1 ? allowed_threads(blocks) : 1;
#else
  (void)blocks;
  return 1;
#endif
}

Share share_of(Index n, Index unit, Index index, Index count) {
  const Index share = ((n + unit - 1) / unit + count - 1) / count * unit;
  const Index begin = std::min(n, index * share);
  return {begin, std::min(n, begin + share)};
}

Share share_of_this_thread(Index n, Index unit) {
#if defined(_OPENMP)
  // The team OpenMP gives, which can be smaller than asked for.
  return share_of(n, unit, omp_get_thread_num(), omp_get_num_threads());
#else
  return share_of(n, unit, 0, 1);
#endif
}

Index parallel_threshold() { return threshold.load(std::memory_order_relaxed); }
void set_parallel_threshold(Index n) { threshold.store(n, std::memory_order_relaxed); }

bool load_check() { return check_load.load(std::memory_order_relaxed); }
void set_load_check(bool on) { check_load.store(on, std::memory_order_relaxed); }
bool fork_handler_installed() { return fork_handler; }
bool in_forked_child() { return forked.load(std::memory_order_relaxed); }

void recheck_load() { watch.recheck(); }

LoadWatch& load_watch() { return watch; }

void LoadWatch::reading(std::int64_t now, int runnable, int cores, int threads) {
  // Over readings count together only while they follow each other closely: one taken before
  // an idle spell says nothing about the load after it.
  const std::int64_t last = last_ns_.exchange(now, std::memory_order_relaxed);
  if (last < 0 || now - last > stale_ns) over_looks_ = 0;
  // Where one thread ran since the last reading, the workers the caller would wake are not
  // among the runnable.
  const bool one_thread = last >= 0 && busy_until_ns_.load(std::memory_order_relaxed) > last;
  const int added = one_thread ? threads - 1 : 0;
  const bool over = runnable >= 0 && runnable + added > std::max(cores, threads);
  std::int64_t next = now + period_ns;
  if (!over) {
    over_looks_ = 0;
  } else if (over_looks_ + 1 < looks) {
    ++over_looks_;
    next = now + confirm_ns;
  } else {
    over_looks_ = looks;
    busy_until_ns_.store(now + period_ns + confirm_ns, std::memory_order_relaxed);
  }
  next_ns_.store(next, std::memory_order_relaxed);
}

void LoadWatch::clear() {
  next_ns_.store(0, std::memory_order_relaxed);
  busy_until_ns_.store(0, std::memory_order_relaxed);
  last_ns_.store(-1, std::memory_order_relaxed);
  over_looks_ = 0;
}

void LoadWatch::recheck() {
  const std::int64_t last = last_ns_.load(std::memory_order_relaxed);
  const std::int64_t soon = last < 0 ? 0 : last + fresh_ns;
  if (soon < next_ns_.load(std::memory_order_relaxed)) {
    next_ns_.store(soon, std::memory_order_relaxed);
  }
}

BlasThreads::BlasThreads(bool may_thread) {
  (void)may_thread;
#if defined(_OPENMP)
  if (forked.load(std::memory_order_relaxed)) {
    // For good: the calling thread's own setting (OpenMP keeps one per thread), once per thread.
    thread_local bool one_thread = false;
    if (!one_thread) {
      omp_set_num_threads(1);
      one_thread = true;
    }
    return;
  }
  const int threads = omp_get_max_threads();
  // A thread's first omp_set_num_threads allocates its own copy of OpenMP's settings: made at the
  // thread's first product, so that a later one costs no allocation.
  thread_local bool own_settings = false;
  if (!own_settings) {
    omp_set_num_threads(threads);
    own_settings = true;
  }
  if (may_thread && threads > 1 && !omp_in_parallel()) {
    omp_set_num_threads(1);
    restore_ = threads;
  }
#endif
}

BlasThreads::~BlasThreads() {
#if defined(_OPENMP)
  if (restore_ > 0) omp_set_num_threads(restore_);
#endif
}

// Matrices split by rows.

void add_bias(const float* x, const float* b, float* y, Index rows, Index cols) {
  const Table& k = t();
  split_rows(rows, cols, [&](Index r0, Index r1) {
    k.add_bias(x + r0 * cols, b, y + r0 * cols, r1 - r0, cols, cols);
  });
}

void bias_relu(const float* z, const float* b, float* a, float* h, Index rows, Index cols) {
  const Table& k = t();
  split_rows(rows, cols, [&](Index r0, Index r1) {
    const Index o = r0 * cols;
    k.bias_relu(z + o, b, a + o, h + o, r1 - r0, cols, cols);
  });
}

void activation(autograd::Activation kind, const float* x, float* y, Index n, float a) {
  const ActivationKernels& k = t().activations[static_cast<int>(kind)];
  split_elements(n, [&](Index e0, Index e1) { k.forward(x + e0, y + e0, e1 - e0, a); });
}

void activation_grad(autograd::Activation kind, const float* x, const float* y, const float* gy,
                     float* gx, Index n, float a, bool assign) {
  const ActivationKernels& k = t().activations[static_cast<int>(kind)];
  split_elements(n, [&](Index e0, Index e1) {
    k.backward(x + e0, y + e0, gy + e0, gx + e0, e1 - e0, a, assign);
  });
}

void copy_or_add(const float* from, float* to, Index n, bool assign) {
  const Table& k = t();
  split_elements(n,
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

void add_scaled(float* g, const float* w, float l2, Index n) {
  const Table& k = t();
  split_elements(n, [&](Index e0, Index e1) { k.add_scaled(g + e0, w + e0, l2, e1 - e0); });
}

void update(int rule, int variant, int states, float* w, float* const* state, const float* g,
            Index n, const void* constants) {
  const UpdateKernel f = t().updates[rule][variant];
  split_elements(n, [&](Index e0, Index e1) {
    float* s[core::kMaxRuleStates];
    for (int i = 0; i < states; ++i) s[i] = state[i] + e0;
    f(w + e0, s, g + e0, e1 - e0, constants);
  });
}

float softmax_xent_row(float* z, const float* tr, Index hot, Index cols, bool grad, float r) {
  return t().softmax_xent_row(z, tr, hot, cols, grad, r);
}

float bce_logits(const float* z, const float* tr, float* g, Index n, float r) {
  return t().bce_logits(z, tr, g, n, r);
}

void gather_rows(const float* src, Index cols, const int* rows, Index count, float* dst) {
  const Table& k = t();
  split_rows(count, cols, [&](Index r0, Index r1) {
    k.gather_rows(src, cols, rows + r0, r1 - r0, dst + r0 * cols);
  });
}

void exp_nonpositive(const float* x, float* y, Index n) {
  const Table& k = t();
  split_elements(n, [&](Index e0, Index e1) { k.exp_nonpositive(x + e0, y + e0, e1 - e0); });
}

float softmax_xent_rows(float* z, const float* tr, const float* classes, Index rows, Index cols,
                        bool grad, float r) {
  return t().softmax_xent_rows(z, tr, classes, rows, cols, grad, r);
}

void log_positive(const float* x, float* y, Index n) {
  const Table& k = t();
  split_elements(n, [&](Index e0, Index e1) { k.log_positive(x + e0, y + e0, e1 - e0); });
}

}  // namespace velkor::kernels
