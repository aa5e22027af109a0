// gemm against a plain triple loop in double precision: every transpose combination, a single
// row (the matrix-vector path), an empty inner dimension, assignment over NaN and accumulation;
// A B^T on both sides of the size up to which B^T is copied out first (the copy's buffer grows
// from case to case).
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "autograd/ops/gemm.h"
#include "matrix_testing.h"

namespace {

using lumarc::testing::close;
using lumarc::testing::random_matrix;
using velkor::autograd::Index;
using velkor::autograd::Matrix;
using velkor::autograd::ops::gemm;

struct GemmCase {
  Index m, n, k;
  bool trans_a, trans_b, accumulate;
};

void PrintTo(const GemmCase& c, std::ostream* os) {
  *os << c.m << "x" << c.n << "x" << c.k << (c.trans_a ? " A^T" : "") << (c.trans_b ? " B^T" : "")
      << (c.accumulate ? " +=" : " =");
}

class GemmMatchesLoop : public ::testing::TestWithParam<GemmCase> {};

TEST_P(GemmMatchesLoop, AssignsOrAccumulates) {
  const GemmCase& c = GetParam();
  std::mt19937 gen(5);
  const Matrix a = c.trans_a ? random_matrix(c.k, c.m, gen) : random_matrix(c.m, c.k, gen);
  const Matrix b = c.trans_b ? random_matrix(c.n, c.k, gen) : random_matrix(c.k, c.n, gen);
  Matrix out = random_matrix(c.m, c.n, gen);
  if (!c.accumulate) out.setConstant(std::numeric_limits<float>::quiet_NaN());
  Matrix want(c.m, c.n);
  for (Index i = 0; i < c.m; ++i) {
    for (Index j = 0; j < c.n; ++j) {
      double sum = c.accumulate ? out(i, j) : 0.0;
      for (Index p = 0; p < c.k; ++p) {
        sum += static_cast<double>(c.trans_a ? a(p, i) : a(i, p)) *
               static_cast<double>(c.trans_b ? b(j, p) : b(p, j));
      }
      want(i, j) = static_cast<float>(sum);
    }
  }
  gemm(c.trans_a, c.trans_b, c.m, c.n, c.k, 1.0f, a.data(), a.cols(), b.data(), b.cols(),
       c.accumulate ? 1.0f : 0.0f, out.data(), out.cols());
  EXPECT_TRUE(close(out, want, 1e-5f, 1e-4f));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GemmMatchesLoop,
    ::testing::Values(GemmCase{5, 7, 3, false, false, false}, GemmCase{5, 7, 3, true, false, false},
                      GemmCase{5, 7, 3, false, true, false}, GemmCase{5, 7, 3, true, true, true},
                      GemmCase{32, 64, 64, false, true, true}, GemmCase{64, 10, 32, true, false, false},
                      GemmCase{1, 9, 6, false, false, false}, GemmCase{1, 9, 6, false, true, false},
                      GemmCase{1, 9, 6, false, true, true}, GemmCase{6, 1, 4, false, false, false},
                      GemmCase{4, 3, 0, false, false, false}, GemmCase{4, 3, 0, false, false, true},
                      GemmCase{64, 128, 128, false, true, false},
                      GemmCase{128, 128, 128, false, true, true},
                      GemmCase{3, 200, 1, false, true, true}));

}  // namespace
