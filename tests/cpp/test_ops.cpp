// The four built-in ops: hand-computed values, gradient accumulation, the requires_grad flags,
// reshaping on replay, a finite-difference check of a chain, and the shape guards.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

#include "autograd/ops/activation_op.h"
#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/matmul_op.h"
#include "autograd/tape.h"
#include "matrix_testing.h"

using lumarc::testing::close;
using lumarc::testing::mat;
using velkor::autograd::Index;
using velkor::autograd::Matrix;
using velkor::autograd::Tape;
using velkor::autograd::Tensor;
using namespace velkor::autograd::ops;

// One backward pass gives dX = [-1, -1, -1] and a first weight row of [1, -1]. Running it twice
// from the same y.grad must add up to double that, so the op has to add into gradients rather than
// overwrite them.
TEST(MatMulOp, ForwardAndDoubledBackward) {
  Tensor x(mat({{1, 2, 3}}), true);
  Tensor w(mat({{1, 2}, {3, 4}, {5, 6}}), true);
  // The output starts empty and forward gives it its shape, here 1 x 2, so y.grad is seeded only
  // after forward has run.
  Tensor y(Matrix(), true);
  MatMulOp op(&x, &w, &y);
  op.forward();
  EXPECT_EQ(y.data, mat({{22, 28}}));
  y.grad = mat({{1, -1}});
  op.backward();
  op.backward();
  // dX = dY W^T = [1*1-1*2, 1*3-1*4, 1*5-1*6]; dW = X^T dY.
  EXPECT_EQ(x.grad, mat({{-2, -2, -2}}));
  EXPECT_EQ(w.grad, mat({{2, -2}, {4, -4}, {6, -6}}));
}

// The flags are read on each backward call, not captured when the op is built: the same op serves
// both halves with the flags swapped in between.
TEST(MatMulOp, FlagsSelectWhichGradientsChange) {
  Tensor x(mat({{1, 2}}), true);
  Tensor w(mat({{1}, {1}}), false);
  // The nines are a sentinel: any write to the frozen weight's gradient would show. They also give
  // it the 2 x 1 shape that backward requires once the flag is switched on below.
  w.grad = mat({{9}, {9}});
  Tensor y(Matrix(), true);
  MatMulOp op(&x, &w, &y);
  op.forward();
  y.grad = mat({{1}});
  op.backward();
  EXPECT_EQ(x.grad, mat({{1, 1}}));
  EXPECT_EQ(w.grad, mat({{9}, {9}}));

  // No new forward is needed here, because y.grad still holds 1 and the values are unchanged. The
  // weight gradient is then X^T * 1 = [1, 2] as a column.
  x.requires_grad = false;
  w.requires_grad = true;
  w.grad.setZero();
  x.grad.setZero();
  op.backward();
  EXPECT_EQ(x.grad, mat({{0, 0}}));
  EXPECT_EQ(w.grad, mat({{1}, {2}}));
}

// The op is reused after its input grows from two rows to three. Forward must resize the output
// and leave it a zeroed gradient of the new shape, so the stale fours cannot leak into the next
// backward.
TEST(MatMulOp, ReplayFollowsAGrowingBatch) {
  Tensor x(mat({{1, 0}, {0, 1}}), false);
  Tensor w(mat({{2}, {3}}), true);
  Tensor y(Matrix(), true);
  MatMulOp op(&x, &w, &y);
  op.forward();
  y.grad.setConstant(4);
  x.data = mat({{1, 1}, {2, 2}, {3, 3}});
  op.forward();
  EXPECT_EQ(y.data, mat({{5}, {10}, {15}}));
  EXPECT_EQ(y.grad, mat({{0}, {0}, {0}}));
}

// The one bias row is shared by all four rows of x, so its gradient is the column sums of y.grad,
// e.g. 1 + 4 + 7 + 10 = 22. The gradient for x passes through unchanged.
TEST(AddBiasOp, AddsTheRowAndSumsColumnsBack) {
  Tensor x(Matrix::Ones(4, 3), true);
  Tensor b(mat({{1, 2, 3}}), true);
  Tensor y(Matrix(), true);
  AddBiasOp op(&x, &b, &y);
  op.forward();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Matrix(y.data.row(i)), mat({{2, 3, 4}}));
  y.grad = mat({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}});
  op.backward();
  EXPECT_EQ(b.grad, mat({{22, 26, 30}}));
  EXPECT_EQ(x.grad, y.grad);
}

// One activation check: input x, expected output y, the gradient g seeded on the output, and the
// expected input gradient dx. The factory returns the base Op, so one test body serves every
// activation.
struct ActivationCase {
  const char* name;
  std::function<std::shared_ptr<velkor::autograd::Op>(Tensor*, Tensor*)> make;
  Matrix x, y, g, dx;
};

class Activation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(Activation, ValuesAndGradients) {
  const ActivationCase& c = GetParam();
  Tensor x(c.x, true);
  Tensor y(Matrix(), true);
  auto op = c.make(&x, &y);
  op->forward();
  EXPECT_TRUE(close(y.data, c.y, 1e-7f, 1e-6f));
  y.grad = c.g;
  op->backward();
  EXPECT_TRUE(close(x.grad, c.dx, 1e-7f, 1e-6f));

  x.requires_grad = false;  // a frozen input makes backward a no-op
  // y.grad still holds the case's seed, so a backward that ignored the flag would move the threes
  // wherever the local slope is nonzero. For the empty case the check holds trivially.
  x.grad.setConstant(3);
  op->backward();
  EXPECT_TRUE((x.grad.array() == 3).all());
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The zero inputs pin down the slope at the kink: ReLU uses 0 there and the leaky version its
// negative slope, 0.01. In the steep case -3 * 0.2 = -0.6 going forward, and 2 * 0.2 = 0.4 coming
// back.
INSTANTIATE_TEST_SUITE_P(
    Ops, Activation,
    ::testing::Values(
        ActivationCase{"relu", [](Tensor* x, Tensor* y) { return std::make_shared<ReLUOp>(x, y); },
                       mat({{-1, 0, 2}}), mat({{0, 0, 2}}), mat({{5, 5, 5}}), mat({{0, 0, 5}})},
        ActivationCase{
            "leaky",
            [](Tensor* x, Tensor* y) { return std::make_shared<LeakyReLUOp>(x, y, 0.01f); },
            mat({{-1, 0, 2}}), mat({{-0.01f, 0, 2}}), mat({{1, 1, 1}}), mat({{0.01f, 0.01f, 1}})},
        ActivationCase{
            "leaky_steep",
            [](Tensor* x, Tensor* y) { return std::make_shared<LeakyReLUOp>(x, y, 0.2f); },
            mat({{-3, 4}, {0.5f, -0.5f}}), mat({{-0.6f, 4}, {0.5f, -0.1f}}), mat({{2, 2}, {2, 2}}),
            mat({{0.4f, 2}, {2, 0.4f}})},
        ActivationCase{"relu_empty",
                       [](Tensor* x, Tensor* y) { return std::make_shared<ReLUOp>(x, y); },
                       Matrix(0, 3), Matrix(0, 3), Matrix(0, 3), Matrix(0, 3)}),
    [](const auto& info) { return std::string(info.param.name); });

// A rule written as x > 0 ? x : 0 would turn both inputs into +0, while replacing only x < 0 keeps
// them. The sign is tested with signbit because -0.0 == 0.0 compares equal.
TEST(ReLUOp, NegativeZeroAndNaNPassThrough) {
  Tensor x(mat({{-0.0f, kNaN}}), false);
  Tensor y(Matrix(), false);
  ReLUOp(&x, &y).forward();
  EXPECT_TRUE(std::signbit(y.data(0, 0)));
  EXPECT_TRUE(std::isnan(y.data(0, 1)));
  LeakyReLUOp(&x, &y, 0.5f).forward();
  EXPECT_TRUE(std::isnan(y.data(0, 1)));
}

// loss = sum(R .* leaky(X W + b)); the tape's gradients against central finite differences.
TEST(Ops, ChainMatchesFiniteDifferences) {
  std::mt19937 gen(7);
  auto random = [&](int r, int c) { return lumarc::testing::random_matrix(r, c, gen); };
  Tensor w(random(4, 3), true), b(random(1, 3), true);
  Matrix xv = random(5, 4), r = random(5, 3);

  // Rebuilds the whole chain on a reset tape at each call and reads w, b and xv by reference, so a
  // change made to them between calls shows in the next loss. The tensor pointers are used after
  // later allocations, so the tape must keep its tensors at fixed addresses.
  auto loss = [&](Tape& tape, bool run_backward) {
    tape.reset();
    Tensor* x = tape.push_tensor(xv, true);
    Tensor* z = tape.alloc_tensor(5, 3, true);
    Tensor* s = tape.alloc_tensor(5, 3, true);
    Tensor* y = tape.alloc_tensor(5, 3, true);
    std::shared_ptr<velkor::autograd::Op> ops[] = {std::make_shared<MatMulOp>(x, &w, z),
                                                   std::make_shared<AddBiasOp>(z, &b, s),
                                                   std::make_shared<LeakyReLUOp>(s, y, 0.1f)};
    // Each op reads the output of the one before it, so forward has to run in chain order, and the
    // ops are recorded in that same order for the backward pass.
    for (auto& op : ops) {
      op->forward();
      tape.record_op(op);
    }
    if (run_backward) {
      // The loss is sum(r .* y), so its derivative with respect to y is r itself.
      y->grad = r;
      tape.backward();
    }
    // Summing in double keeps extra rounding out of the loss, which matters when two nearly equal
    // losses are subtracted for a finite difference.
    return static_cast<double>((y->data.cast<double>().array() * r.cast<double>().array()).sum());
  };

  Tape tape;
  // w and b live outside the tape and backward adds to their gradients, so they must start from
  // zero.
  w.zero_grad();
  b.zero_grad();
  loss(tape, true);
  // x was the first tensor pushed after the reset, hence index 0.
  Tensor* x = &tape.tensors[0];
  // These must be copies taken now: the finite-difference runs below reset the tape that holds x.
  const Matrix dx = x->grad, dw = w.grad, db = b.grad;

  auto forward_only = [&] { return loss(tape, false); };
  const Matrix num_w = lumarc::testing::numeric_gradient(w.data, forward_only);
  const Matrix num_b = lumarc::testing::numeric_gradient(b.data, forward_only);
  const Matrix num_x = lumarc::testing::numeric_gradient(xv, forward_only);
  // The tolerances are far looser than in the activation cases, since difference quotients of
  // float32 forward passes carry both rounding and truncation error.
  EXPECT_TRUE(close(dw, num_w, 2e-3f, 1e-2f));
  EXPECT_TRUE(close(db, num_b, 2e-3f, 1e-2f));
  EXPECT_TRUE(close(dx, num_x, 2e-3f, 1e-2f));
}

// Shapes that Python can make inconsistent behind a recorded op's back must raise, not touch
// memory out of bounds.
struct MisuseCase {
  const char* name;
  std::function<void()> run;
  // Only a part of the exception text, so a case may leave out the op's name.
  const char* message;
};

class ShapeGuard : public ::testing::TestWithParam<MisuseCase> {};

// Uses try and catch rather than EXPECT_THROW because the text has to be checked as well as the
// type.
TEST_P(ShapeGuard, RaisesNamingTheShapes) {
  try {
    GetParam().run();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Runs `op` forward once on consistent shapes, applies `spoil`, then runs `pass`.
template <class MakeOp>
std::function<void()> spoiled(MakeOp make, std::function<void(Tensor&, Tensor&, Tensor&)> spoil,
                              bool run_backward) {
  // Everything is captured by value, since this runs long after spoiled has returned. The shared
  // pointers keep the tensors alive while the op uses its raw pointers to them.
  return [=] {
    auto x = std::make_shared<Tensor>(mat({{1, 2}, {3, 4}}), true);
    auto p = std::make_shared<Tensor>(mat({{1, 2}, {3, 4}}), true);
    auto y = std::make_shared<Tensor>(Matrix(), true);
    auto op = make(x.get(), p.get(), y.get());
    // This first pass must succeed. It leaves y and its gradient at 2 x 2, the state that the
    // spoiled shapes then contradict.
    op->forward();
    spoil(*x, *p, *y);
    run_backward ? op->backward() : op->forward();
  };
}

auto matmul = [](Tensor* x, Tensor* p, Tensor* y) { return std::make_shared<MatMulOp>(x, p, y); };
// Swaps the common 2 x 2 parameter for a 1 x 2 row, value and gradient together, because x has two
// columns and the first forward would otherwise be refused.
auto add_bias = [](Tensor* x, Tensor* p, Tensor* y) {
  p->data = mat({{1, 2}});
  p->grad = mat({{0, 0}});
  return std::make_shared<AddBiasOp>(x, p, y);
};
// The unary ops ignore the second tensor but keep the three-argument signature that spoiled calls.
auto relu = [](Tensor* x, Tensor*, Tensor* y) { return std::make_shared<ReLUOp>(x, y); };
auto leaky = [](Tensor* x, Tensor*, Tensor* y) {
  return std::make_shared<LeakyReLUOp>(x, y, 0.1f);
};

INSTANTIATE_TEST_SUITE_P(
    Ops, ShapeGuard,
    ::testing::Values(
        MisuseCase{
            "matmul_inner_forward",
            spoiled(
                matmul, [](Tensor& x, Tensor&, Tensor&) { x.data = Matrix::Ones(2, 5); }, false),
            "MatMulOp.forward: input is 2 x 5 but weight is 2 x 2"},
        MisuseCase{"matmul_inner_backward",
                   spoiled(
                       matmul,
                       [](Tensor&, Tensor& w, Tensor&) {
                         w.data = Matrix::Ones(3, 2);
                         // The gradient follows the new value's shape, so the only mismatch left
                         // is between the input's 2 columns and the weight's 3 rows.
                         w.grad = w.data;
                       },
                       true),
                   "MatMulOp.backward: input is 2 x 2 but weight is 3 x 2"},
        MisuseCase{
            "matmul_output_grad",
            spoiled(
                matmul, [](Tensor&, Tensor&, Tensor& y) { y.grad = Matrix::Ones(1, 1); }, true),
            "output gradient is 1 x 1, expected 2 x 2"},
        MisuseCase{
            "matmul_input_grad",
            spoiled(
                matmul, [](Tensor& x, Tensor&, Tensor&) { x.grad = Matrix::Ones(9, 9); }, true),
            "input gradient is 9 x 9 but its value is 2 x 2"},
        MisuseCase{"matmul_weight_switched_on",
                   spoiled(
                       matmul,
                       [](Tensor&, Tensor& w, Tensor&) {
                         // The flag ends as it began; what changes is that the gradient is now
                         // empty while the flag asks for one to be written.
                         w.requires_grad = false;
                         w.grad = Matrix();
                         w.requires_grad = true;
                       },
                       true),
                   "weight gradient is 0 x 0 but its value is 2 x 2"},
        MisuseCase{
            "bias_width_forward",
            spoiled(
                add_bias, [](Tensor&, Tensor& b, Tensor&) { b.data = Matrix::Ones(1, 7); }, false),
            "AddBiasOp.forward: bias is 1 x 7, expected 1 x 2"},
        MisuseCase{"bias_width_backward",
                   spoiled(
                       add_bias,
                       [](Tensor&, Tensor& b, Tensor&) {
                         b.data = Matrix::Ones(1, 7);
                         b.grad = b.data;
                       },
                       true),
                   "AddBiasOp.backward: bias is 1 x 7, expected 1 x 2"},
        MisuseCase{
            "bias_grad",
            spoiled(
                add_bias, [](Tensor&, Tensor& b, Tensor&) { b.grad = Matrix::Ones(1, 1); }, true),
            "bias gradient is 1 x 1 but its value is 1 x 2"},
        MisuseCase{"bias_input_grew",
                   spoiled(
                       add_bias,
                       [](Tensor& x, Tensor&, Tensor&) {
                         // The input grows after forward with a gradient to match, so the stale 2
                         // x 2 output gradient is what gets reported.
                         x.data = Matrix::Ones(5, 2);
                         x.grad = x.data;
                       },
                       true),
                   "AddBiasOp.backward: output gradient is 2 x 2, expected 5 x 2"},
        MisuseCase{
            "relu_output_grad",
            spoiled(
                relu, [](Tensor&, Tensor&, Tensor& y) { y.grad = Matrix::Ones(3, 3); }, true),
            "ReLUOp.backward: output gradient is 3 x 3, expected 2 x 2"},
        MisuseCase{"leaky_input_grad",
                   spoiled(
                       leaky, [](Tensor& x, Tensor&, Tensor&) { x.grad = Matrix(); }, true),
                   "LeakyReLUOp.backward: input gradient is 0 x 0 but its value is 2 x 2"}),
    [](const auto& info) { return std::string(info.param.name); });
