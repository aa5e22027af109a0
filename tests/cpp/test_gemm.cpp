// gemm against a plain triple loop in double precision, on OpenBLAS and (where the environment
// has it) MKL: every transpose combination, a single row (the matrix-vector path), an empty inner
// dimension, assignment over NaN and accumulation, A B^T on both sides of the size up to which
// B^T is copied out first, small shapes (MKL's generated kernels) and larger ones (its sgemm);
// the products the engine cuts into blocks, by rows, by columns and over the halves of k, with the
// same bits on one, two and three threads and on a busy machine; then MKL's kernel cache when it
// is full and filled from two threads.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "autograd/ops/gemm.h"
#include "autograd/ops/gemm_mkl.h"
#include "kernel_settings.h"
#include "kernels/kernels.h"
#include "matrix_testing.h"
#include "mkl_testing.h"

namespace {

using lumarc::testing::close;
using lumarc::testing::random_matrix;
using velkor::autograd::Index;
using velkor::autograd::Matrix;
using velkor::autograd::ops::Blas;
using velkor::autograd::ops::gemm;

// The venv's libmkl_rt, found when the build was configured; empty where MKL is not installed.
const std::string mkl_path = LUMARC_TEST_MKL;

struct GemmCase {
  Index m, n, k;
  bool trans_a, trans_b, accumulate;
};

void PrintTo(const GemmCase& c, std::ostream* os) {
  *os << c.m << "x" << c.n << "x" << c.k << (c.trans_a ? " A^T" : "") << (c.trans_b ? " B^T" : "")
      << (c.accumulate ? " +=" : " =");
}

// Chooses a library for one test and goes back to OpenBLAS after it; skips where MKL is absent.
class UsingBlas {
 public:
  explicit UsingBlas(Blas library) {
    if (library == Blas::mkl) velkor::autograd::ops::load_mkl(mkl_path);
    velkor::autograd::ops::set_blas(library);
  }
  ~UsingBlas() { velkor::autograd::ops::set_blas(Blas::openblas); }
};

Matrix loop_product(const GemmCase& c, const Matrix& a, const Matrix& b, const Matrix& before) {
  Matrix want(c.m, c.n);
  for (Index i = 0; i < c.m; ++i) {
    for (Index j = 0; j < c.n; ++j) {
      double sum = c.accumulate ? before(i, j) : 0.0;
      for (Index p = 0; p < c.k; ++p) {
        sum += static_cast<double>(c.trans_a ? a(p, i) : a(i, p)) *
               static_cast<double>(c.trans_b ? b(j, p) : b(p, j));
      }
      want(i, j) = static_cast<float>(sum);
    }
  }
  return want;
}

// One case's operands from `seed`, and C before the product: random when it accumulates, NaN
// when it is assigned (which must ignore it).
struct Operands {
  Matrix a, b, before;
  Operands(const GemmCase& c, unsigned seed) {
    std::mt19937 gen(seed);
    a = c.trans_a ? random_matrix(c.k, c.m, gen) : random_matrix(c.m, c.k, gen);
    b = c.trans_b ? random_matrix(c.n, c.k, gen) : random_matrix(c.k, c.n, gen);
    before = random_matrix(c.m, c.n, gen);
    if (!c.accumulate) before.setConstant(std::numeric_limits<float>::quiet_NaN());
  }
  // gemm's C.
  Matrix product(const GemmCase& c) const {
    Matrix out = before;
    gemm(c.trans_a, c.trans_b, c.m, c.n, c.k, 1.0f, a.data(), a.cols(), b.data(), b.cols(),
         c.accumulate ? 1.0f : 0.0f, out.data(), out.cols());
    return out;
  }
  Matrix loop(const GemmCase& c) const { return loop_product(c, a, b, before); }
};

// Runs one case with fresh operands; returns the check against the loop.
::testing::AssertionResult run_case(const GemmCase& c, unsigned seed) {
  const Operands x(c, seed);
  return close(x.product(c), x.loop(c), 1e-5f, 1e-4f);
}

class GemmMatchesLoop : public ::testing::TestWithParam<std::tuple<GemmCase, Blas>> {};

TEST_P(GemmMatchesLoop, AssignsOrAccumulates) {
  const auto& [c, library] = GetParam();
  SKIP_WITHOUT_MKL(library, mkl_path);
  UsingBlas use(library);
  EXPECT_TRUE(run_case(c, 5));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GemmMatchesLoop,
    ::testing::Combine(
        ::testing::Values(
            GemmCase{5, 7, 3, false, false, false}, GemmCase{5, 7, 3, true, false, false},
            GemmCase{5, 7, 3, false, true, false}, GemmCase{5, 7, 3, true, true, true},
            GemmCase{32, 64, 64, false, true, true}, GemmCase{64, 10, 32, true, false, false},
            GemmCase{1, 9, 6, false, false, false}, GemmCase{1, 9, 6, false, true, false},
            GemmCase{1, 9, 6, false, true, true}, GemmCase{6, 1, 4, false, false, false},
            GemmCase{4, 3, 0, false, false, false}, GemmCase{4, 3, 0, false, false, true},
            GemmCase{64, 128, 128, false, true, false}, GemmCase{128, 128, 128, false, true, true},
            GemmCase{3, 200, 1, false, true, true},
            // Beyond MKL's generated kernels: its threaded sgemm.
            GemmCase{256, 300, 200, false, false, false},
            GemmCase{200, 256, 300, false, true, true}, GemmCase{300, 256, 200, true, false, true},
            GemmCase{1, 700, 600, false, true, false}),
        ::testing::Values(Blas::openblas, Blas::mkl)),
    [](const auto& info) {
      const GemmCase& c = std::get<0>(info.param);
      return std::to_string(info.index) + "_" + std::to_string(c.m) + "x" + std::to_string(c.n) +
             "x" + std::to_string(c.k) + (std::get<1>(info.param) == Blas::mkl ? "_mkl" : "");
    });

TEST(GemmBlocks, ThreadsAreAtMostTheBlocksAndOneInsideARegionOrOnABusyMachine) {
  namespace k = velkor::kernels;
  lumarc::testing::KernelSettings settings;
  settings.use(0, 3);
  EXPECT_EQ(k::product_threads(1), 1);
  EXPECT_EQ(k::product_threads(2), 2);
  EXPECT_EQ(k::product_threads(4), 3);
  int nested = 0;
#pragma omp parallel num_threads(2)
  {
#pragma omp master
    nested = k::product_threads(2);
  }
  EXPECT_EQ(nested, 1);
  settings.report_busy();
  EXPECT_EQ(k::product_threads(2), 1);
  settings.use(0, 1);
  EXPECT_EQ(k::product_threads(2), 1);
}

// Products from 2^18 multiply-adds up, cut into blocks by their shape: by rows (n <= m, and every
// product from 2^27 up) or by columns, blocks that are not all full, op(A) or op(B) transposed,
// assigned over NaN or accumulated, over the halves of k (assigned A B whose k is its longest
// side), four blocks (from 2^32), a matrix-vector product cut by columns and a product too narrow
// to cut. Each gives the same bits on one, two and three threads and on two threads of a busy
// machine, and (up to 2^26 multiply-adds, where the loop stays quick) the loop's values.
class GemmBlocks : public ::testing::TestWithParam<std::tuple<GemmCase, Blas>> {};

TEST_P(GemmBlocks, SameBitsOnAnyThreadCountAndLoad) {
  const auto& [c, library] = GetParam();
  SKIP_WITHOUT_MKL(library, mkl_path);
  UsingBlas use(library);
  lumarc::testing::KernelSettings settings;
  const Operands x(c, 11);
  settings.use(0, 1);
  const Matrix one = x.product(c);
  if (double(c.m) * double(c.n) * double(c.k) <= double(1 << 26)) {
    // Sums of several hundred terms: near zero, float32 rounding reaches about 1e-4.
    EXPECT_TRUE(close(one, x.loop(c), 2e-4f, 1e-4f));
  }
  for (int threads : {2, 3}) {
    settings.use(0, threads);
    EXPECT_TRUE(x.product(c) == one) << threads << " threads";
  }
  settings.use(0, 2);
  settings.report_busy();
  EXPECT_TRUE(x.product(c) == one) << "two threads on a busy machine";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GemmBlocks,
    ::testing::Combine(
        ::testing::Values(
            GemmCase{300, 100, 64, false, false, false}, GemmCase{300, 100, 64, true, false, true},
            GemmCase{100, 300, 64, false, false, true}, GemmCase{100, 300, 64, false, true, false},
            GemmCase{40, 17, 2000, true, true, false}, GemmCase{33, 130, 100, false, true, true},
            GemmCase{96, 64, 500, false, false, false}, GemmCase{64, 96, 500, false, false, false},
            GemmCase{96, 64, 500, false, false, true}, GemmCase{128, 256, 784, false, false, false},
            GemmCase{512, 600, 600, false, false, false}, GemmCase{600, 512, 600, true, true, true},
            GemmCase{512, 2048, 4096, false, false, false},
            GemmCase{1, 700, 600, false, true, false}, GemmCase{1, 600, 700, false, false, true},
            GemmCase{20, 20, 2000, true, false, false}),
        ::testing::Values(Blas::openblas, Blas::mkl)),
    [](const auto& info) {
      const GemmCase& c = std::get<0>(info.param);
      return std::to_string(info.index) + "_" + std::to_string(c.m) + "x" + std::to_string(c.n) +
             "x" + std::to_string(c.k) + (std::get<1>(info.param) == Blas::mkl ? "_mkl" : "");
    });

TEST(GemmMkl, KernelCacheFullOrFilledFromTwoThreadsStillMultipliesRight) {
  SKIP_WITHOUT_MKL(Blas::mkl, mkl_path);
  UsingBlas use(Blas::mkl);
  // More shapes than the cache holds, half from each thread at once, each shape twice (the
  // second time from the cache, or through sgemm once the cache is full).
  constexpr int per_thread = velkor::autograd::ops::mkl_jit_capacity / 2 + 40;
  auto run = [](int first, std::vector<int>* failures) {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < per_thread; ++i) {
        const Index s = first + i;
        const GemmCase c{1 + s % 7, 2 + s / 7 % 11, 1 + s / 77, s % 2 == 1, s % 3 == 1, i % 2 == 0};
        if (!run_case(c, static_cast<unsigned>(s))) failures->push_back(static_cast<int>(s));
      }
    }
  };
  std::vector<int> failures_a, failures_b;
  std::thread other(run, 0, &failures_a);
  run(per_thread, &failures_b);
  other.join();
  EXPECT_TRUE(failures_a.empty()) << failures_a.size() << " shapes wrong, first " << failures_a[0];
  EXPECT_TRUE(failures_b.empty()) << failures_b.size() << " shapes wrong, first " << failures_b[0];
  EXPECT_EQ(velkor::autograd::ops::mkl_shapes_seen(), velkor::autograd::ops::mkl_jit_capacity);
}

TEST(GemmMkl, RefusedUntilLoadedAndLoadingABrokenInstallNamesWhatIsMissing) {
  if (velkor::autograd::ops::mkl_loaded()) GTEST_SKIP() << "MKL is already loaded here";
  EXPECT_THROW(velkor::autograd::ops::set_blas(Blas::mkl), std::runtime_error);
  EXPECT_EQ(velkor::autograd::ops::blas(), Blas::openblas);
  // MKL would end the process if its core or threading layer were missing when it loads them.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/libmkl_rt.so.3", "/nonexistent/libmkl_core.so.3 is missing"},
      {"/nonexistent/mkl.so", "cannot load /nonexistent/mkl.so"}};
  for (const auto& [path, message] : cases) {
    try {
      velkor::autograd::ops::load_mkl(path);
      ADD_FAILURE() << "loading " << path << " succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(velkor::autograd::ops::mkl_loaded());
}

}  // namespace
