// The element kernels of the engine: the loops of the built-in ops, the fused replay, the
// softmax cross-entropy, the batch copy and the optimizer and regularizer updates, each written
// once. Every kernel is compiled for AVX-512, AVX2 and baseline x86-64 (src/kernels/body.inc in
// one translation unit per instruction set) and the widest the processor runs is chosen when the
// module loads; large element-wise passes are spread over the OpenMP threads the BLAS uses.
//
// Every path gives the same bits: contraction is off, no loop reassociates a sum, and fused
// multiply-adds are written out where they are meant. Threads split element-wise work into
// contiguous shares and leave column sums whole, so each element (and each column sum) is
// computed by the same code in the same order whatever the thread count.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "autograd/activations.h"
#include "core/rules/list.h"

namespace velkor::kernels {

using Index = std::ptrdiff_t;

// One instruction set's kernels, as one list: X(name, result, parameters). The Table's fields
// and every instruction set's initializer are expanded from it, so an entry cannot be missed
// or put in another entry's place. Each works on the range it is given; the functions below
// split the work over threads. Row-major matrices; `ld` is the row stride where a kernel takes
// a block of columns.
// clang-format off
#define LUMARC_KERNELS(X)                                                                        \
  /* Y = X + b row by row (X, Y: rows x cols, b: cols). */                                     \
  X(add_bias, void, (const float* x, const float* b, float* y, Index rows, Index cols,         \
                     Index ld))                                                                 \
  /* A = Z + b and H = max(A, 0) in one pass. */                                               \
  X(bias_relu, void, (const float* z, const float* b, float* a, float* h, Index rows,         \
                      Index cols, Index ld))                                                    \
  X(copy_or_add, void, (const float* from, float* to, Index n, bool assign))                   \
  /* gb (= or +=) the column sums of g (rows x cols, row stride ld), summed from row 0 down. */ \
  X(column_sums, void, (const float* g, float* gb, Index rows, Index cols, Index ld,           \
                        bool assign))                                                           \
  /* The ReLU gradient and, with gb, column_sums of the result, in one pass over the rows. */   \
  X(relu_grad_column_sums, void, (const float* x, const float* gy, float* gx, float* gb,       \
                                  Index rows, Index cols, Index ld, bool assign,               \
                                  bool assign_bias))                                            \
  /* g += l2 w, one fused multiply-add per element. */                                         \
  X(add_scaled, void, (float* g, const float* w, float l2, Index n))                           \
  /* One softmax cross-entropy row over the logits z (cols >= 1), with weights t (or, when t   \
     is null, the one-hot row of class `hot`): returns sum_k t_k log softmax(z)_k; with grad,  \
     z becomes (softmax(z) - t) r in place, otherwise the exponentials of the shifted logits. */\
  X(softmax_xent_row, float, (float* z, const float* t, Index hot, Index cols, bool grad,       \
                              float r))                                                         \
  /* Binary cross-entropy on logits over n elements: returns the sum of                        \
     max(z, 0) - z t + log(1 + e^-|z|), term k added to lane k mod 16 and the 16 lanes then     \
     added in order; with g, g = (sigmoid(z) - t) r. */                                         \
  X(bce_logits, float, (const float* z, const float* t, float* g, Index n, float r))           \
  /* dst row i = src row rows[i] (cols floats each). */                                        \
  X(gather_rows, void, (const float* src, Index cols, const int* rows, Index count,            \
                        float* dst))                                                            \
  /* y = e^x for x <= 0 (and NaN), the exponential the softmax row takes; 0 below            \
     log(FLT_MIN). */                                                                           \
  X(exp_nonpositive, void, (const float* x, float* y, Index n))                                \
  /* y = ln x for x > 0, the logarithm the softmax row takes. */                               \
  X(log_positive, void, (const float* x, float* y, Index n))                                   \
  /* softmax_xent_row over rows x cols logits z, each row with its weights in t (rows x cols) \
     or, when t is null, with the class index classes[j]; returns the rows' values summed in \
     row order. Each row gives the bits softmax_xent_row gives it. */                          \
  X(softmax_xent_rows, float, (float* z, const float* t, const float* classes, Index rows,    \
                               Index cols, bool grad, float r))
// clang-format on

// One activation's kernels (see autograd/activations.h): y = f(x) with the setting a, and
// gx (= or +=) the gradient from gy and x or y.
struct ActivationKernels {
  void (*forward)(const float* x, float* y, Index n, float a);
  void (*backward)(const float* x, const float* y, const float* gy, float* gx, Index n, float a,
                   bool assign);
};

// One element step of an update rule (see core/update_rule.h) over n elements: value w, the
// step's state arrays and gradient g, with the rule's Constants behind `constants`.
using UpdateKernel = void (*)(float* w, float* const* state, const float* g, Index n,
                              const void* constants);
// One rule's element steps, in the order of its Variants (null past the last).
using RuleKernels = std::array<UpdateKernel, core::kMaxRuleVariants>;

struct Table {
  const char* name;
#define LUMARC_X(name, result, parameters) result(*name) parameters;
  LUMARC_KERNELS(LUMARC_X)
#undef LUMARC_X
  // Indexed by autograd::Activation, filled from the same list.
  ActivationKernels activations[autograd::kActivationCount];
  // Indexed by the rules' positions in core/rules/list.h, filled from that list.
  std::array<RuleKernels, core::rules::kRuleCount> updates;
};

// The tables this build holds for the processor it runs on, widest first (always ending with
// the baseline one).
int available_count();
const Table& available(int i);

// The table in use: the widest available, chosen at load time. A test may select another one
// of the available tables (with a scope guard); not thread-safe against running kernels.
const Table& active();
void select(const Table& table);

// The threads for a product that gemm (autograd/ops/gemm.cpp) runs as `blocks` blocks, each one
// BLAS call on one thread: at most `blocks`, and 1 wherever the element kernels would run on one
// thread (a parallel region, a forked child, a busy machine, OpenMP or OpenBLAS limited to one
// thread). The blocks are fixed by the product's shape, so the count changes the timing only.
int product_threads(int blocks);

// Floats in a 64-byte cache line: the unit of the element passes' shares, and of prefetching.
constexpr Index line_floats = 64 / sizeof(float);

// Inside a parallel region, the calling thread's part of [0, n): one contiguous share a thread
// of the team, each a whole multiple of `unit` but the last, which is shorter (or empty when the
// team outnumbers the units). Outside a region, or without OpenMP, all of it.
struct Share {
  Index begin, end;
};
Share share_of_this_thread(Index n, Index unit);
// The part of member `index` among `count` (as share_of_this_thread for a team of `count`).
Share share_of(Index n, Index unit, Index index, Index count);

// The element count from which a pass runs on more than one thread (measured: see
// benchmarks/README.md). Settable for tests, which force threads on small inputs.
Index parallel_threshold();
void set_parallel_threshold(Index n);

// In a child made by fork() (a handler registered when the library loads notes it), the passes
// run on one thread: the OpenMP thread pool and OpenBLAS's thread buffers of the parent do not
// survive the fork. On a busy machine (see LoadWatch) the passes run on one thread too.
bool fork_handler_installed();
// Whether the busy-machine check runs (on unless a test turns it off, to force the threads
// whatever the load).
bool load_check();
void set_load_check(bool on);
bool in_forked_child();
class LoadWatch;
// The process's watch, which the passes and products consult (times from the steady clock, in
// nanoseconds); a test may feed it readings.
LoadWatch& load_watch();
// Asks for a fresh reading of the machine's load at the next pass or product that would use
// threads, unless the last one is under LoadWatch::fresh_ns old: called when a pass over a
// loader starts, so that a load which began since the last reading is seen at once.
void recheck_load();

// The busy-machine decision, fed with readings of the machine's runnable threads and the time,
// so that it can be tested without a real load. A reading is over when the runnable threads
// (the caller and, while threads are in use, its spinning workers included) outnumber the
// cores this process may use. An over reading is confirmed by two more, confirm_ns apart, so
// that a fit reacts within milliseconds while a moment's blip (a kernel thread, a short process)
// costs nothing; a confirmed load gives one thread until just after the next reading,
// so the threads come back within a period of its end (another library's workers spin for
// about 100 ms after their last product: a longer hold would outlast them by far). Where one
// thread ran since the last reading, a reading adds the threads the caller would wake, so that
// a single competing process keeps the answer instead of making it flap. The times are atomic;
// one thread at a time takes readings (the caller's job).
class LoadWatch {
 public:
  static constexpr std::int64_t period_ns = 50'000'000;  // between readings
  static constexpr std::int64_t confirm_ns = 2'000'000;  // between the looks at an over reading
  static constexpr int looks = 3;                        // over readings in a row for a load
  static constexpr std::int64_t stale_ns = 500'000'000;  // an older reading says nothing now
  static constexpr std::int64_t fresh_ns = 5'000'000;    // recheck() takes no younger reading

  bool due(std::int64_t now) const { return now >= next_ns_.load(std::memory_order_relaxed); }
  bool busy(std::int64_t now) const { return now < busy_until_ns_.load(std::memory_order_relaxed); }
  // A reading at `now`: `runnable` threads on the machine (the caller included, -1 when
  // unknown), `cores` this process may use, for a caller about to use `threads` threads.
  void reading(std::int64_t now, int runnable, int cores, int threads);
  void recheck();
  // Forgets every reading (for tests; not while another thread reads).
  void clear();

 private:
  std::atomic<std::int64_t> next_ns_{0};        // when the next reading is due
  std::atomic<std::int64_t> busy_until_ns_{0};  // one thread before this time
  std::atomic<std::int64_t> last_ns_{-1};       // the last reading's time
  int over_looks_ = 0;                          // over readings in a row so far; the reader's
};

// Held around a BLAS call that the library could spread over its own threads (`may_thread`),
// outside a parallel region: the calling thread's OpenMP thread count is 1 while it is held, which
// OpenBLAS's OpenMP build and MKL's GNU layer follow, so the call runs on the calling thread alone
// and its bits do not depend on the thread count (a product gains threads from gemm's own blocks
// instead). Inside a parallel region the libraries run on one thread anyway. In a forked child the
// count is 1 for good.
class BlasThreads {
 public:
  explicit BlasThreads(bool may_thread = true);
  ~BlasThreads();
  BlasThreads(const BlasThreads&) = delete;
  BlasThreads& operator=(const BlasThreads&) = delete;

 private:
  int restore_ = 0;  // the calling thread's thread count to restore, 0 for none
};

// ---- the kernels, on the active table and split over threads where large

void add_bias(const float* x, const float* b, float* y, Index rows, Index cols);
void bias_relu(const float* z, const float* b, float* a, float* h, Index rows, Index cols);
// y = f(x) for the kind's f, with its setting a.
void activation(autograd::Activation kind, const float* x, float* y, Index n, float a);
// gx (= or +=) the kind's gradient from gy and x (or y, for the kinds that read the output).
void activation_grad(autograd::Activation kind, const float* x, const float* y, const float* gy,
                     float* gx, Index n, float a, bool assign);
void copy_or_add(const float* from, float* to, Index n, bool assign);
// With rows == 0 and assign, gb becomes 0.
void column_sums(const float* g, float* gb, Index rows, Index cols, bool assign);
// gb may be null (no bias gradient); with rows == 0 and assign_bias, gb becomes 0.
void relu_grad_column_sums(const float* x, const float* gy, float* gx, float* gb, Index rows,
                           Index cols, bool assign, bool assign_bias);
void add_scaled(float* g, const float* w, float l2, Index n);
// Element step `variant` of the rule at position `rule` in core/rules/list.h, with `states`
// state arrays (core::rules::apply is the typed form).
void update(int rule, int variant, int states, float* w, float* const* state, const float* g,
            Index n, const void* constants);
// Single-threaded: the loss is a sum over rows in row order.
float softmax_xent_row(float* z, const float* t, Index hot, Index cols, bool grad, float r);
// Single-threaded: the loss is summed in 16 fixed lanes (see the table's entry).
float bce_logits(const float* z, const float* t, float* g, Index n, float r);
void gather_rows(const float* src, Index cols, const int* rows, Index count, float* dst);
void exp_nonpositive(const float* x, float* y, Index n);
void log_positive(const float* x, float* y, Index n);
// Single-threaded, like softmax_xent_row.
float softmax_xent_rows(float* z, const float* t, const float* classes, Index rows, Index cols,
                        bool grad, float r);

}  // namespace velkor::kernels
