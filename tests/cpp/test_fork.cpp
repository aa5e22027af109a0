// A child made by fork() after the parent ran a pass and products on two threads: the pass and
// products cut over the halves of k and by rows must finish in the child (libgomp's pool does not
// survive fork; without the fork handler the child waits for ever) and give the parent's numbers.
// The child has 30 s, then SIGALRM ends it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "autograd/ops/gemm.h"
#include "kernel_settings.h"
#include "kernels/kernels.h"

namespace {

namespace k = velkor::kernels;
namespace ops = velkor::autograd::ops;

// m x inner times inner x n, on small integers so that every sum is exact in float.
struct Product {
  k::Index m, inner, n;
  std::vector<float> a = std::vector<float>(m * inner), b = std::vector<float>(inner * n), want;
  Product(k::Index m_, k::Index inner_, k::Index n_) : m(m_), inner(inner_), n(n_) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 7) - 3.0f;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 5) - 2.0f;
    want.assign(m * n, 0.0f);
    for (k::Index i = 0; i < m; ++i) {
      for (k::Index l = 0; l < inner; ++l) {
        for (k::Index j = 0; j < n; ++j) want[i * n + j] += a[i * inner + l] * b[l * n + j];
      }
    }
  }
  bool run() const {
    std::vector<float> c(m * n);
    ops::gemm(false, false, m, n, inner, 1.0f, a.data(), inner, b.data(), n, 0.0f, c.data(), n);
    return c == want;
  }
};

constexpr k::Index elements = 1 << 17;  // copied by a pass split over the threads

struct Work {
  std::vector<float> from = std::vector<float>(elements);
  // 2^25 multiply-adds, cut over the halves of k; 2^27, cut by rows.
  const Product over_k{256, 512, 256}, by_rows{512, 512, 512};
  Work() {
    for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<float>(i);
  }
  // The pass and the products; true when all give their exact, known values.
  bool run() const {
    std::vector<float> to(elements, 1.0f);
    k::copy_or_add(from.data(), to.data(), elements, false);
    for (k::Index i = 0; i < elements; ++i) {
      if (to[i] != static_cast<float>(i) + 1.0f) return false;
    }
    return over_k.run() && by_rows.run();
  }
};

TEST(Fork, AChildRunsPassesAndProductsAfterTheParentUsedTwoThreads) {
  ASSERT_TRUE(k::fork_handler_installed());
  lumarc::testing::KernelSettings settings;
  settings.use(0, 2);  // two threads in the parent whatever the machine's load
  const Work work;
  ASSERT_EQ(k::product_threads(2), 2);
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
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child computed other numbers";
}

}  // namespace
