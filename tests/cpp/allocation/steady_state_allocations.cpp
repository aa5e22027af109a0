// Counts every heap allocation (malloc and everything built on it: operator new, Eigen's
// storage) while a recorded graph is replayed. Steady-state training must allocate nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/leaky_relu_op.h"
#include "autograd/ops/matmul_op.h"
#include "autograd/ops/relu_op.h"
#include "autograd/tape.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<long> allocations{0};
}

// glibc lets the program interpose the allocator's entry points; each counts and forwards.
extern "C" {
void* malloc(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  *out = memalign(alignment, n);
  return *out ? 0 : 12;  // ENOMEM
}
}

using velkor::autograd::Matrix;
using velkor::autograd::Op;
using velkor::autograd::Tape;
using velkor::autograd::Tensor;
using namespace velkor::autograd::ops;

namespace {

// A two-layer network recorded the way layers record it, with parameters owned outside the tape.
struct Graph {
  Tensor w1, b1, w2, b2;
  Tape tape;
  Tensor* x;
  Tensor* out;

  Graph(int batch, int in, int hidden, int outputs)
      : w1(Matrix::Random(in, hidden), true),
        b1(Matrix::Random(1, hidden), true),
        w2(Matrix::Random(hidden, outputs), true),
        b2(Matrix::Random(1, outputs), true) {
    x = tape.push_tensor(Matrix::Random(batch, in), false);
    Tensor* z1 = record<MatMulOp>(batch, hidden, x, &w1);
    Tensor* a1 = record<AddBiasOp>(batch, hidden, z1, &b1);
    Tensor* h1 = record<ReLUOp>(batch, hidden, a1);
    Tensor* z2 = record<MatMulOp>(batch, outputs, h1, &w2);
    Tensor* a2 = record<AddBiasOp>(batch, outputs, z2, &b2);
    out = record<LeakyReLUOp>(batch, outputs, a2, 0.01f);
  }

  template <class OpT, class... Args>
  Tensor* record(int rows, int cols, Tensor* input, Args... args) {
    Tensor* output = tape.alloc_tensor(rows, cols, true);
    std::shared_ptr<Op> op;
    if constexpr (sizeof...(Args) == 1 && !std::is_same_v<OpT, LeakyReLUOp>) {
      op = std::make_shared<OpT>(input, args..., output);
    } else {
      op = std::make_shared<OpT>(input, output, args...);
    }
    op->forward();
    tape.record_op(op);
    return output;
  }

  void train_step() {
    tape.zero_grad();
    for (Tensor* p : {&w1, &b1, &w2, &b2}) p->zero_grad();
    tape.replay_forward();
    out->grad.setConstant(1.0f);
    tape.backward();
  }
};

class SteadyState : public ::testing::TestWithParam<int> {};

TEST_P(SteadyState, ReplayAllocatesNothingAfterTheFirstRound) {
  const int batch = GetParam();
  Graph g(batch, 32, 64, 10);
  g.train_step();  // first round: BLAS buffers and threads may be set up here
  const long before = allocations.load();
  for (int i = 0; i < 50; ++i) g.train_step();
  EXPECT_EQ(allocations.load() - before, 0) << "batch " << batch;
}

// A single row takes the matrix-vector path, larger batches the matrix-matrix one.
INSTANTIATE_TEST_SUITE_P(Batches, SteadyState, ::testing::Values(1, 8, 256));

TEST(SteadyState, CounterSeesEigenStorage) {
  const long before = allocations.load();
  Matrix m(100, 100);
  m.setZero();
  EXPECT_GT(allocations.load() - before, 0);
}

}  // namespace
