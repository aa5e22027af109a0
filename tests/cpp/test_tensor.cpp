// Tensor construction, gradient zeroing, reshaping and the debugging representation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "autograd/tensor.h"
#include "matrix_testing.h"

using lumarc::testing::mat;
using velkor::autograd::Index;
using velkor::autograd::Matrix;
using velkor::autograd::Tensor;

TEST(Tensor, GradientFollowsFlagAtConstruction) {
  Tensor with(mat({{1, 2, 3}, {4, 5, 6}}), true);
  EXPECT_EQ(with.grad.rows(), 2);
  EXPECT_EQ(with.grad.cols(), 3);
  EXPECT_TRUE(with.grad.isZero());

  Tensor without(mat({{1, 2}}), false);
  EXPECT_EQ(without.grad.size(), 0);

  // A matrix with no rows still has a column count, so the gradient must copy the shape 0x4 and
  // not merely end up with size 0.
  Tensor empty(Matrix(0, 4), true);
  EXPECT_EQ(empty.grad.rows(), 0);
  EXPECT_EQ(empty.grad.cols(), 4);
}

// Whether zero_grad acts depends on the flag at the time of the call, not on whether a gradient
// buffer exists: 3, 4 survives while the flag is off and is cleared once it is on again.
TEST(Tensor, ZeroGradLeavesStaleGradientWhenNotRequired) {
  Tensor t(mat({{1, 2}}), true);
  t.grad << 3, 4;
  t.requires_grad = false;
  t.zero_grad();
  EXPECT_EQ(t.grad, mat({{3, 4}}));
  t.requires_grad = true;
  t.zero_grad();
  EXPECT_TRUE(t.grad.isZero());
}

TEST(Tensor, EnsureShape) {
  Tensor t(mat({{1, 2, 3}, {4, 5, 6}}), true);
  t.grad.setConstant(7);
  // Kept to tell a reshape in place from a reallocation, which the values alone could not show.
  const float* storage = t.data.data();

  t.ensure_shape(2, 3);  // same shape: nothing at all happens
  EXPECT_EQ(t.data, mat({{1, 2, 3}, {4, 5, 6}}));
  EXPECT_TRUE((t.grad.array() == 7).all());

  t.ensure_shape(3, 2);  // same element count: storage kept, gradient zeroed in the new shape
  EXPECT_EQ(t.data.data(), storage);
  EXPECT_EQ(t.grad.rows(), 3);
  EXPECT_TRUE(t.grad.isZero());

  // The 1x1 gradient matches neither the old shape nor the new one, so resizing or zeroing it
  // would show up in the last check.
  Tensor frozen(mat({{1, 2}}), false);
  frozen.grad = mat({{9}});
  frozen.ensure_shape(4, 4);
  EXPECT_EQ(frozen.data.rows(), 4);
  EXPECT_EQ(frozen.grad, mat({{9}}));
}

TEST(Tensor, StorageStartsOnACacheLine) {
  // The products' AVX-512 kernels load whole 64-byte lines; malloc alone gives 16 bytes, and a
  // large block 16 bytes past a page. Sizes from a few floats to blocks malloc maps on its own.
  for (Index rows : {1, 3, 128, 1000}) {
    Tensor t(Matrix::Zero(rows, 77), true);
    Matrix m;
    // m starts out empty, so this covers the allocation made by reshape, next to those made by the
    // Tensor constructor.
    velkor::autograd::reshape(m, rows, 301);
    for (const float* p : {t.data.data(), t.grad.data(), m.data()}) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u) << rows << " rows";
    }
  }
}

struct ReprCase {
  Matrix value;
  bool requires_grad;
  const char* text;
};

class TensorRepr : public ::testing::TestWithParam<ReprCase> {};

TEST_P(TensorRepr, MatchesStreamFormat) {
  const ReprCase& c = GetParam();
  EXPECT_EQ(Tensor(c.value, c.requires_grad).repr(), c.text);
}

// One width serves all columns of a matrix: -2.5 takes four characters, so 1 is padded to four as
// well. Values carry six significant digits, and a matrix without elements leaves just the header
// and its newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorRepr,
    ::testing::Values(
        ReprCase{Matrix(0, 0), false, "Tensor(shape=(0, 0), requires_grad=False)\n"},
        ReprCase{Matrix(0, 3), true, "Tensor(shape=(0, 3), requires_grad=True)\n"},
        ReprCase{mat({{0.5f}}), false, "Tensor(shape=(1, 1), requires_grad=False)\n0.5"},
        ReprCase{mat({{1, -2.5f}, {3, 4}}), true,
                 "Tensor(shape=(2, 2), requires_grad=True)\n   1 -2.5\n   3    4"},
        ReprCase{mat({{10, 2, 3}, {1, 2, 3}}), false,
                 "Tensor(shape=(2, 3), requires_grad=False)\n10  2  3\n 1  2  3"},
        ReprCase{mat({{1e-7f, 123456789.0f, 3}}), false,
                 "Tensor(shape=(1, 3), requires_grad=False)\n      1e-07 1.23457e+08           3"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

namespace {
// Holds the last buffer taken. The swap hands the caller whatever was here before, which is an
// empty matrix on the first call.
Matrix retired;
bool take(Matrix& old) {
  retired.swap(old);
  return true;
}
}  // namespace

std::vector<Matrix> offered;
// Swapping into a fresh empty slot moves the buffer without copying, so its address stays
// comparable, and each call keeps its own entry.
bool collect(Matrix& old) {
  offered.emplace_back();
  offered.back().swap(old);
  return true;
}

TEST(Tensor, DestructionOffersBothBuffersToTheRetireHook) {
  offered.reserve(2);  // the hook must not reallocate what it has already taken
  const float *value, *grad;
  {
    Tensor t(Matrix::Constant(2, 2, 3.0f), true);
    value = t.data.data();
    grad = t.grad.data();
    // Installed after construction, so that only the destructor at the end of this scope can reach
    // the hook.
    velkor::autograd::set_retire_hook(&collect);
  }
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // hook installed for later tests.
  velkor::autograd::set_retire_hook(nullptr);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].data(), value);
  EXPECT_TRUE((offered[0].array() == 3.0f).all()) << "taken untouched";
  EXPECT_EQ(offered[1].data(), grad);
  offered.clear();
}

TEST(Tensor, ReshapeOffersTheOldBufferToTheRetireHook) {
  Matrix m = Matrix::Constant(3, 3, 7.0f);
  const float* old = m.data();
  velkor::autograd::set_retire_hook(&take);
  velkor::autograd::reshape(m, 3, 3);  // same shape: nothing happens
  velkor::autograd::reshape(m, 9, 1);  // same element count: storage kept, nothing offered
  EXPECT_EQ(m.data(), old);
  EXPECT_EQ(retired.size(), 0);
  // 16 elements do not fit the 9-element buffer, so this call has to replace it.
  velkor::autograd::reshape(m, 4, 4);
  velkor::autograd::set_retire_hook(nullptr);
  EXPECT_EQ(retired.data(), old) << "the hook now owns the old buffer, untouched";
  EXPECT_TRUE((retired.array() == 7.0f).all());
  EXPECT_EQ(m.rows(), 4);
}

TEST(TensorRepr, SummarisesAboveAThousandElements) {
  Matrix wide(2, 1000);
  // Values count up in storage order, which is row by row: the second row starts at 1000. Only
  // columns are elided here, since two rows are few enough to print.
  for (Index k = 0; k < wide.size(); ++k) wide.data()[k] = static_cast<float>(k);
  EXPECT_EQ(Tensor(wide, false).repr(),
            "Tensor(shape=(2, 1000), requires_grad=False)\n"
            "   0    1    2 ...  997  998  999\n"
            "1000 1001 1002 ... 1997 1998 1999");
  // One element over the limit. The last three rows are k = 998 to 1000, halved to 499, 499.5 and
  // 500.
  Matrix tall(1001, 1);
  for (Index k = 0; k < tall.size(); ++k) tall.data()[k] = 0.5f * static_cast<float>(k);
  EXPECT_EQ(Tensor(tall, true).repr(),
            "Tensor(shape=(1001, 1), requires_grad=True)\n"
            "    0\n  0.5\n    1\n...\n  499\n499.5\n  500");  // width of 499.5
  // Exactly 1000 elements: still every value.
  const std::string full = Tensor(Matrix::Zero(1000, 1), false).repr();
  // One newline ends the header and 999 separate the 1000 rows; a summary like the one above would
  // have 7.
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 1000);
}
