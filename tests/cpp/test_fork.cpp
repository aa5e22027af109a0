// A child made by fork() after the parent ran a pass and a product on two threads: the pass and a
// product that is split over OpenBLAS's threads in the parent must finish in the child (libgomp's
// pool does not survive fork; without the fork handler the child waits for ever) and give the
// parent's numbers. The child has 30 s, then SIGALRM ends it.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "autograd/ops/gemm.h"
#include "kernels/kernels.h"

namespace {

namespace k = velkor::kernels;
namespace ops = velkor::autograd::ops;

// 256 x 512 times 512 x 256: large enough for OpenBLAS to use both threads; 2^17 elements copied.
constexpr k::Index m = 256, inner = 512, n = 256, elements = 1 << 17;

struct Work {
  std::vector<float> a = std::vector<float>(m * inner), b = std::vector<float>(inner * n);
  std::vector<float> from = std::vector<float>(elements);
  Work() {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 7) - 3.0f;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 5) - 2.0f;
    for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<float>(i);
  }
  // The pass and the product; true when both give exact, known values (small integers).
  bool run() const {
    std::vector<float> to(elements, 1.0f), c(m * n);
    k::copy_or_add(from.data(), to.data(), elements, false);
    ops::gemm(false, false, m, n, inner, 1.0f, a.data(), inner, b.data(), n, 0.0f, c.data(), n);
    for (k::Index i = 0; i < elements; ++i) {
      if (to[i] != static_cast<float>(i) + 1.0f) return false;
    }
    for (k::Index i = 0; i < m; ++i) {
      for (k::Index j = 0; j < n; ++j) {
        double want = 0.0;
        for (k::Index l = 0; l < inner; ++l) want += double(a[i * inner + l]) * b[l * n + j];
        if (c[i * n + j] != static_cast<float>(want)) return false;
      }
    }
    return true;
  }
};

TEST(Fork, AChildRunsPassesAndProductsAfterTheParentUsedTwoThreads) {
  ASSERT_TRUE(k::fork_handler_installed());
  const int threads_before = omp_get_max_threads();
  const k::Index threshold_before = k::parallel_threshold();
  omp_set_num_threads(2);
  k::set_parallel_threshold(0);
  k::set_load_check(false);  // two threads in the parent whatever the machine's load
  const Work work;
  ASSERT_TRUE(work.run());
  EXPECT_FALSE(k::in_forked_child());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    _exit(k::in_forked_child() && work.run() && work.run() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  omp_set_num_threads(threads_before);
  k::set_parallel_threshold(threshold_before);
  k::set_load_check(true);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child computed other numbers";
}

}  // namespace
