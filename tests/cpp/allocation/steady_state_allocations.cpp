// Counts every heap allocation (malloc and everything built on it: operator new, Eigen's
// storage) while a recorded graph is replayed. Steady-state training must allocate nothing.
// Allocations made by OpenBLAS itself are counted apart: on some processors its small-matrix
// kernels take a scratch buffer on every call, which is outside the engine's hands.
#include <gtest/gtest.h>
#include <link.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "../mkl_testing.h"
#include "../sequential_model.h"
#include "autograd/ops/activation_op.h"
#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/gemm.h"
#include "autograd/ops/gemm_mkl.h"
#include "autograd/ops/matmul_op.h"
#include "autograd/tape.h"
#include "core/data_loader.h"
#include "core/jit_graph.h"
#include "core/l2_regularizer.h"
#include "core/module.h"
#include "core/mse_loss.h"
#include "core/rule_optimizer.h"
#include "core/softmax_cross_entropy_loss.h"
#include "kernels/kernels.h"
#include "layers/activation.h"
#include "layers/dense_layer.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<long> allocations{0};
std::atomic<long> blas_allocations{0};
std::uintptr_t blas_begin = 0, blas_end = 0;  // OpenBLAS's code, once located

// Finds the executable segment of the loaded OpenBLAS library.
int find_blas(dl_phdr_info* info, std::size_t, void*) {
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, "openblas")) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      blas_begin = info->dlpi_addr + ph.p_vaddr;
      blas_end = blas_begin + ph.p_memsz;
    }
  }
  return 1;
}

const bool blas_located = [] {
  dl_iterate_phdr(find_blas, nullptr);
  return blas_end != 0;
}();

inline void count(void* caller) {
  const auto from = reinterpret_cast<std::uintptr_t>(caller);
  (from >= blas_begin && from < blas_end ? blas_allocations : allocations)
      .fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// glibc lets the program interpose the allocator's entry points; each counts and forwards.
extern "C" {
void* malloc(std::size_t n) {
  count(__builtin_return_address(0));
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  count(__builtin_return_address(0));
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  count(__builtin_return_address(0));
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  count(__builtin_return_address(0));
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  count(__builtin_return_address(0));
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  count(__builtin_return_address(0));
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : 12;  // ENOMEM
}
}

using lumarc::testing::Sequential;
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

class SteadyState : public ::testing::TestWithParam<std::tuple<int, Blas>> {};

TEST_P(SteadyState, ReplayAllocatesNothingAfterTheFirstRound) {
  const auto [batch, library] = GetParam();
  SKIP_WITHOUT_MKL(library, LUMARC_TEST_MKL);
  set_blas(library);
  Graph g(batch, 32, 64, 10);
  g.train_step();  // first round: BLAS buffers and threads (and MKL's kernels) set up here
  const long before = allocations.load();
  for (int i = 0; i < 50; ++i) g.train_step();
  set_blas(Blas::openblas);
  EXPECT_EQ(allocations.load() - before, 0) << "batch " << batch;
}

// A single row takes the matrix-vector path, larger batches the matrix-matrix one; on MKL the
// products of these shapes run through its generated kernels, found again in the cache.
INSTANTIATE_TEST_SUITE_P(Batches, SteadyState,
                         ::testing::Combine(::testing::Values(1, 8, 256),
                                            ::testing::Values(Blas::openblas, Blas::mkl)));

// Guards against the one-thread fallback allocating when it first starts in the middle of
// training (OpenMP allocates a thread's own settings at its first omp_set_num_threads). On a
// thread of its own, whose first product is in the first round; the machine is then made to
// look busy for ten seconds.
TEST(SteadyState, ABusyMachineFoundDuringTrainingAllocatesNothing) {
  long allocated = -1;
  std::thread([&] {
    Graph g(256, 32, 64, 10);
    g.train_step();
    const long before = allocations.load();
    namespace k = velkor::kernels;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count() +
                             10'000'000'000;
    const int threads = omp_get_max_threads();
    for (int look = 0; look < k::LoadWatch::looks; ++look) {
      k::load_watch().reading(now + look * k::LoadWatch::confirm_ns, 1000, 1, threads);
    }
    for (int i = 0; i < 50; ++i) g.train_step();
    allocated = allocations.load() - before;
    k::load_watch().clear();
  }).join();
  EXPECT_EQ(allocated, 0);
}

TEST(SteadyState, OpenBlasIsLocated) { EXPECT_TRUE(blas_located); }

TEST(SteadyState, CounterSeesEigenStorage) {
  const long before = allocations.load();
  Matrix m(100, 100);
  m.setZero();
  EXPECT_GT(allocations.load() - before, 0);
}

struct TrainingCase {
  const char* name;
  bool adam;
  bool cross_entropy;
  bool shuffle;
  bool class_indices = false;  // targets as one column of class indices, not one-hot rows
};

class TrainingEpochs : public ::testing::TestWithParam<TrainingCase> {};

TEST_P(TrainingEpochs, WholeEpochsAllocateNothingAfterTheFirst) {
  const TrainingCase& c = GetParam();
  auto model = std::make_shared<Sequential>();
  model->add_module(std::make_shared<velkor::layers::DenseLayer>(16, 32));
  model->add_module(std::make_shared<velkor::layers::ReLULayer>());
  model->add_module(std::make_shared<velkor::layers::DenseLayer>(32, 4));
  std::shared_ptr<velkor::core::Optimizer> optimizer;
  if (c.adam) {
    optimizer = std::make_shared<velkor::core::Adam>(0.001f);
  } else {
    optimizer = std::make_shared<velkor::core::SGD>(0.01f);
  }
  std::shared_ptr<velkor::core::Loss> loss;
  if (c.cross_entropy) {
    loss = std::make_shared<velkor::core::SoftmaxCrossEntropyLoss>();
  } else {
    loss = std::make_shared<velkor::core::MSELoss>();
  }
  velkor::core::JITGraph graph(model, optimizer, loss,
                               std::make_shared<velkor::core::L2Regularizer>(1e-4f));
  // Whole batches only: a smaller last batch reshapes the traced tensors, which reallocates
  // their storage (twice an epoch), by design.
  Matrix y = Matrix::Zero(96, c.class_indices ? 1 : 4);
  for (int i = 0; i < 96; ++i) {
    if (c.class_indices)
      y(i, 0) = static_cast<float>(i % 4);
    else
      y(i, i % 4) = 1.0f;
  }
  velkor::core::DataLoader loader(Matrix::Random(96, 16), y, 32, c.shuffle, false);
  velkor::core::DataLoader val(Matrix::Random(64, 16), y.topRows(64), 32, c.shuffle, false);
  graph.trace_batch(loader);
  graph.fast_loop(loader);
  loader.reset();
  graph.fast_loop(loader);
  const velkor::core::MetricSet metrics({"accuracy", "mae", "data_loss"}, "test");
  val.reset();
  graph.evaluate(val, metrics);
  const long before = allocations.load();
  for (int epoch = 0; epoch < 5; ++epoch) {
    loader.reset();
    graph.fast_loop(loader);
    val.reset();
    graph.evaluate(val);
    val.reset();
    graph.evaluate(val, metrics);  // the metrics add nothing either
  }
  EXPECT_EQ(allocations.load() - before, 0) << c.name;
  RecordProperty("openblas_allocations", static_cast<int>(blas_allocations.load()));
}

INSTANTIATE_TEST_SUITE_P(Configurations, TrainingEpochs,
                         ::testing::Values(TrainingCase{"sgd_mse", false, false, false},
                                           TrainingCase{"adam_mse_shuffled", true, false, true},
                                           TrainingCase{"adam_cross_entropy", true, true, true},
                                           TrainingCase{"sgd_cross_entropy_class_indices", false,
                                                        true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
