// The two losses and the L2 penalty: hand-computed values, references computed in double,
// finite differences, the assigned-versus-accumulated gradient rules and the shape guards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/l2_regularizer.h"
#include "core/loss.h"
#include "core/mse_loss.h"
#include "core/softmax_cross_entropy_loss.h"
#include "matrix_testing.h"

using lumarc::testing::close;
using lumarc::testing::mat;
using lumarc::testing::numeric_gradient;
using lumarc::testing::random_matrix;
using velkor::autograd::Index;
using velkor::autograd::Matrix;
using velkor::autograd::Tensor;
using velkor::core::L2Regularizer;
using velkor::core::Loss;
using velkor::core::MSELoss;
using velkor::core::SoftmaxCrossEntropyLoss;

namespace {

// Rows that sum to 1, as class probabilities do.
Matrix random_distribution(Index rows, Index cols, std::mt19937& gen) {
  // The range has no negative values, so dividing a row by its sum gives valid probabilities:
  // (0.2, 0.6) becomes (0.25, 0.75).
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Matrix m(rows, cols);
  for (Index k = 0; k < m.size(); ++k) m.data()[k] = u(gen);
  for (Index i = 0; i < rows; ++i) m.row(i) /= m.row(i).sum();
  return m;
}

// Cross-entropy of softmax(P) against T, per row averaged, and its gradient, all in double.
struct Reference {
  // The loss stays in double, so its rounding error is far below that of the float result it
  // judges; the gradient is rounded to float only at the end, to match the tensor's type.
  double loss = 0.0;
  Matrix grad;
};

Reference softmax_cross_entropy(const Matrix& p, const Matrix& t) {
  Reference ref;
  ref.grad.resize(p.rows(), p.cols());
  for (Index i = 0; i < p.rows(); ++i) {
    // Subtracting the row maximum makes the largest exponent 0. Without it exp(1000) would
    // overflow even in double. The first column is read unconditionally, so the reference needs at
    // least one class.
    double top = p(i, 0);
    for (Index j = 1; j < p.cols(); ++j) top = std::max(top, double(p(i, j)));
    double sum = 0.0;
    for (Index j = 0; j < p.cols(); ++j) sum += std::exp(double(p(i, j)) - top);
    for (Index j = 0; j < p.cols(); ++j) {
      // Working with the logarithm keeps tiny probabilities usable. For logits (-1000, 0, 1000)
      // the first exponential, exp(-2000), underflows to 0, but its log probability is still -2000
      // and not minus infinity.
      const double log_prob = double(p(i, j)) - top - std::log(sum);
      ref.loss -= log_prob * t(i, j);
      // The derivative of the averaged loss with respect to a logit is (softmax - target) / rows;
      // this holds for rows whose targets sum to 1.
      ref.grad(i, j) = float((std::exp(log_prob) - t(i, j)) / double(p.rows()));
    }
  }
  ref.loss /= double(p.rows());
  return ref;
}

}  // namespace

// ---- MSELoss ----

TEST(MSELoss, HandComputedValueAndGradient) {
  Tensor p(mat({{1, 2}, {3, 4}}), true);
  Tensor t(mat({{1, 1}, {1, 1}}), false);
  MSELoss loss;
  EXPECT_EQ(loss.forward(p, t), 7.0f);  // (0 + 1 + 4 + 9) / 2: averaged over rows only
  // The gradient is 2 * (P - T) / rows; with two rows the factors cancel and P - T itself remains.
  EXPECT_EQ(p.grad, mat({{0, 1}, {2, 3}}));
}

TEST(MSELoss, MatchesDoubleReferenceAndFiniteDifferences) {
  std::mt19937 gen(3);
  Tensor p(random_matrix(5, 3, gen), true);
  Tensor t(random_matrix(5, 3, gen), false);
  MSELoss loss;
  const float value = loss.forward(p, t);
  // This must be a copy: the finite differences below call forward again, and each call overwrites
  // p.grad.
  const Matrix grad = p.grad;

  double sum = 0.0;
  for (Index k = 0; k < p.data.size(); ++k) {
    const double d = double(p.data.data()[k]) - t.data.data()[k];
    sum += d * d;
  }
  // The tolerance grows with the sum of squares, because the rounding error of a float sum does
  // too.
  EXPECT_NEAR(value, sum / 5.0, 1e-6 * sum);

  // The lambda holds p by reference, so each evaluation sees the values numeric_gradient has put
  // into p.data at that moment.
  const Matrix numeric = numeric_gradient(p.data, [&] { return loss.forward(p, t); });
  EXPECT_TRUE(close(grad, numeric, 1e-3f, 1e-2f));
}

TEST(MSELoss, GradientIsAssignedAndOnlyWhenRequired) {
  Tensor p(mat({{1, 2}, {3, 4}}), true);
  Tensor t(mat({{1, 1}, {1, 1}}), false);
  MSELoss loss;
  p.grad.setConstant(100.0f);
  // The address is kept to show that a matching buffer is reused and not reallocated on each call.
  const float* storage = p.grad.data();
  EXPECT_EQ(loss.forward(p, t), 7.0f);
  EXPECT_EQ(p.grad, mat({{0, 1}, {2, 3}})) << "the old gradient must be overwritten, not added to";
  EXPECT_EQ(p.grad.data(), storage) << "a gradient of the right shape keeps its storage";
  EXPECT_EQ(loss.forward(p, t), 7.0f);
  EXPECT_EQ(p.grad, mat({{0, 1}, {2, 3}})) << "a second call gives the same gradient";

  // A stale gradient of another shape, as Python can leave it, is reshaped.
  p.grad = Matrix::Constant(3, 5, 9.0f);
  loss.forward(p, t);
  EXPECT_EQ(p.grad, mat({{0, 1}, {2, 3}}));

  p.requires_grad = false;
  // The 1 x 3 shape does not fit the 2 x 2 predictions, so this also shows that a gradient that is
  // not required is neither resized nor checked.
  p.grad = Matrix::Constant(1, 3, 9.0f);
  EXPECT_EQ(loss.forward(p, t), 7.0f);
  EXPECT_EQ(p.grad, Matrix::Constant(1, 3, 9.0f)) << "untouched without requires_grad";
}

TEST(MSELoss, EmptyInputs) {
  MSELoss loss;
  Tensor no_columns(Matrix(3, 0), true);
  Tensor no_column_targets(Matrix(3, 0), false);
  // An empty sum divided by three rows is 0; the gradient still takes the 3 x 0 shape of the
  // predictions.
  EXPECT_EQ(loss.forward(no_columns, no_column_targets), 0.0f);
  EXPECT_EQ(no_columns.grad.rows(), 3);
  EXPECT_EQ(no_columns.grad.cols(), 0);

  Tensor no_rows(Matrix(0, 2), true);
  Tensor no_row_targets(Matrix(0, 2), false);
  // With no rows the average is 0 / 0, so the loss is NaN instead of an error or a misleading
  // zero.
  EXPECT_TRUE(std::isnan(loss.forward(no_rows, no_row_targets)));
}

// ---- SoftmaxCrossEntropyLoss ----

TEST(SoftmaxCrossEntropyLoss, HandComputedValueAndGradient) {
  Tensor p(mat({{0, 0}}), true);
  Tensor t(mat({{1, 0}}), false);
  SoftmaxCrossEntropyLoss loss;
  // Equal logits give softmax (0.5, 0.5), so the loss is -log(0.5) = log 2 and the gradient is
  // (0.5 - 1, 0.5 - 0).
  EXPECT_NEAR(loss.forward(p, t), std::log(2.0), 1e-7);
  EXPECT_TRUE(close(p.grad, mat({{-0.5f, 0.5f}}), 1e-7f, 0.0f));
}

struct SoftmaxCase {
  const char* name;
  Matrix logits, targets;
};

class SoftmaxReference : public ::testing::TestWithParam<SoftmaxCase> {};

// Each case is run through the float loss and the double reference, which share only the inputs.
TEST_P(SoftmaxReference, MatchesDoubleReference) {
  const SoftmaxCase& c = GetParam();
  Tensor p(c.logits, true);
  Tensor t(c.targets, false);
  SoftmaxCrossEntropyLoss loss;
  const float value = loss.forward(p, t);
  const Reference ref = softmax_cross_entropy(c.logits, c.targets);
  EXPECT_TRUE(std::isfinite(value));
  // The relative part matters for large losses: large_logits averages about 0.41 and 1000 to
  // roughly 500, where neighbouring floats are about 3e-5 apart and a fixed 1e-5 could not be met
  // reliably.
  EXPECT_NEAR(value, ref.loss, 1e-5 + 1e-5 * std::fabs(ref.loss));
  EXPECT_TRUE(close(p.grad, ref.grad, 1e-6f, 1e-4f));
}

// Soft labels over enough classes to run the vectorised paths and their tails.
SoftmaxCase soft_labels() {
  std::mt19937 gen(11);
  Matrix logits = random_matrix(7, 13, gen, 4.0f);
  return SoftmaxCase{"soft_labels", logits, random_distribution(7, 13, gen)};
}

// In one_class the softmax of a single logit is 1 whatever its value, so both the loss and the
// gradient come out as zero.
INSTANTIATE_TEST_SUITE_P(
    Losses, SoftmaxReference,
    ::testing::Values(
        // Two rows: the mean of the per-row cross-entropies, every gradient element halved.
        SoftmaxCase{"two_rows", mat({{1, 2, 3}, {0.5f, -1, 0}}), mat({{0, 0, 1}, {1, 0, 0}})},
        // Logits as large as 1000 stay finite thanks to the row shift.
        SoftmaxCase{"large_logits", mat({{1000, 999, 998}, {-1000, 0, 1000}}),
                    mat({{1, 0, 0}, {0, 1, 0}})},
        // A row of zeros adds nothing to the loss and leaves softmax / N in the gradient.
        SoftmaxCase{"zero_target_row", mat({{1, 2}, {3, -1}}), mat({{0, 0}, {0, 1}})},
        SoftmaxCase{"one_class", mat({{5}, {-2}}), mat({{1}, {1}})}, soft_labels()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SoftmaxCrossEntropyLoss, ShiftingARowChangesNothing) {
  std::mt19937 gen(5);
  const Matrix logits = random_matrix(4, 6, gen, 3.0f);
  const Matrix targets = random_distribution(4, 6, gen);
  Matrix shifted = logits;
  // Softmax depends only on differences within a row, so a constant per row cancels. Rows 1 and 3
  // stay unshifted. The shift itself rounds the logits, which is why the results are compared with
  // a tolerance and not bit for bit.
  shifted.row(0).array() += 50.0f;
  shifted.row(2).array() -= 20.0f;
  Tensor p(logits, true), q(shifted, true), t(targets, false);
  SoftmaxCrossEntropyLoss loss;
  EXPECT_NEAR(loss.forward(p, t), loss.forward(q, t), 1e-5);
  EXPECT_TRUE(close(q.grad, p.grad, 1e-6f, 1e-4f));
}

TEST(SoftmaxCrossEntropyLoss, GradientMatchesFiniteDifferences) {
  std::mt19937 gen(9);
  Tensor p(random_matrix(3, 4, gen, 2.0f), true);
  Tensor t(random_distribution(3, 4, gen), false);
  SoftmaxCrossEntropyLoss loss;
  loss.forward(p, t);
  // Copied before the finite differences run, since their forward calls rewrite p.grad.
  const Matrix grad = p.grad;
  const Matrix numeric = numeric_gradient(p.data, [&] { return loss.forward(p, t); });
  EXPECT_TRUE(close(grad, numeric, 2e-4f, 1e-2f));
}

TEST(SoftmaxCrossEntropyLoss, GradientBufferDoublesAsWorkspace) {
  SoftmaxCrossEntropyLoss loss;
  const Matrix logits = mat({{1, 2, 3}, {0, 0, 0}});
  const Matrix targets = mat({{0, 1, 0}, {1, 0, 0}});
  Tensor with(logits, true), without(logits, false), t(targets, false);
  // The old value 7 would show up in the result if the loss added to the buffer instead of
  // assigning it.
  with.grad.setConstant(7.0f);
  const float* storage = with.grad.data();
  const float value = loss.forward(with, t);
  EXPECT_EQ(with.grad.data(), storage) << "a gradient of the right shape keeps its storage";
  EXPECT_TRUE(close(with.grad, softmax_cross_entropy(logits, targets).grad, 1e-7f, 1e-5f))
      << "the old gradient must be overwritten, not added to";

  // Unlike MSELoss, this loss writes to the gradient buffer even when none is required, as scratch
  // space. The 5 x 1 buffer must therefore become 2 x 3, and callers cannot expect old contents to
  // survive.
  without.grad = Matrix::Constant(5, 1, 3.0f);
  // Equality is exact: whether a gradient is wanted must not change how the loss is computed.
  EXPECT_EQ(loss.forward(without, t), value);
  EXPECT_EQ(without.grad.rows(), 2);
  EXPECT_EQ(without.grad.cols(), 3);
}

TEST(SoftmaxCrossEntropyLoss, EmptyInputs) {
  SoftmaxCrossEntropyLoss loss;
  Tensor no_rows(Matrix(0, 3), true), no_row_targets(Matrix(0, 3), false);
  // Zero rows make the mean 0 / 0, the same NaN rule as in MSELoss.
  EXPECT_TRUE(std::isnan(loss.forward(no_rows, no_row_targets)));

  // Rows without classes have no maximum; nothing is read and the loss is zero.
  Tensor no_classes(Matrix(2, 0), true), no_class_targets(Matrix(2, 0), false);
  EXPECT_EQ(loss.forward(no_classes, no_class_targets), 0.0f);
  EXPECT_EQ(no_classes.grad.rows(), 2);
  EXPECT_EQ(no_classes.grad.cols(), 0);
}

// ---- SoftmaxCrossEntropyLoss with class indices ----

// One-hot rows of `indices` (one column) for `classes` classes.
Matrix one_hot(const Matrix& indices, Index classes) {
  // The values serve directly as column numbers, so they must be whole and within 0 to classes -
  // 1. Index 2 of 4 classes becomes (0, 0, 1, 0).
  Matrix t = Matrix::Zero(indices.rows(), classes);
  for (Index i = 0; i < indices.rows(); ++i) t(i, static_cast<Index>(indices(i, 0))) = 1.0f;
  return t;
}

TEST(SoftmaxCrossEntropyLoss, ClassIndicesGiveTheOneHotBits) {
  std::mt19937 gen(5);
  // The larger scale pushes most probabilities towards 0 or 1, where two different ways of summing
  // would be likely to part.
  for (float scale : {1.0f, 1000.0f}) {
    const Matrix logits = scale * random_matrix(9, 4, gen);
    const Matrix indices = mat({{0}, {3}, {1}, {2}, {2}, {0}, {3}, {1}, {1}});
    for (bool requires_grad : {true, false}) {
      SoftmaxCrossEntropyLoss loss;
      // Each form of target gets its own predictions, because one tensor's gradient would be
      // overwritten by the second call.
      Tensor p1(logits, requires_grad), p2(logits, requires_grad);
      const float by_rows = loss.forward(p1, Tensor(one_hot(indices, 4), false));
      const float by_index = loss.forward(p2, Tensor(indices, false));
      // Comparing bytes is stricter than ==, which would accept 0 and -0 as equal.
      EXPECT_EQ(std::memcmp(&by_rows, &by_index, sizeof(float)), 0) << by_rows << " " << by_index;
      // This also runs without requires_grad, so the scratch contents left in the buffer have to
      // agree too.
      EXPECT_TRUE(p1.grad == p2.grad) << "scale " << scale;
    }
  }
}

struct RefusedTargetCase {
  const char* name;
  Matrix logits, targets;
  const char* message;  // a part of the message
};

class RefusedTargets : public ::testing::TestWithParam<RefusedTargetCase> {};

TEST_P(RefusedTargets, NameTheRowAndValueBeforeTouchingTheGradient) {
  const RefusedTargetCase& c = GetParam();
  Tensor p(c.logits, true);
  // The value 4 is a marker: any write to the gradient before the refusal would replace it.
  p.grad.setConstant(4.0f);
  SoftmaxCrossEntropyLoss loss;
  try {
    loss.forward(p, Tensor(c.targets, false));
    FAIL() << "expected a runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  // The bad row can come last, as row 2 does in the first case, so all the targets must be checked
  // before any gradient row is written.
  EXPECT_TRUE((p.grad.array() == 4.0f).all());
  // The whole-matrix check a loader's targets go through says the same.
  EXPECT_THROW(loss.check_targets(c.targets, c.logits.cols()), std::runtime_error);
}

// NaN compares false with everything, so a test that only refuses v < 0 or v >= classes would let
// it through; the nan_index case covers this.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Valid indices run from 0 to classes - 1, so 3 is refused for three classes. With a single output
// column the targets are read differently: a 0 is refused there although it would be a valid
// index.
INSTANTIATE_TEST_SUITE_P(
    Losses, RefusedTargets,
    ::testing::Values(RefusedTargetCase{"index_equal_to_class_count", Matrix::Zero(3, 3),
                                        mat({{0}, {2}, {3}}),
                                        "the target of row 2 is 3, not a class index"},
                      RefusedTargetCase{"negative_index", Matrix::Zero(2, 3), mat({{-1}, {0}}),
                                        "the target of row 0 is -1"},
                      RefusedTargetCase{"fractional_index", Matrix::Zero(2, 3), mat({{1}, {1.5f}}),
                                        "the target of row 1 is 1.5"},
                      RefusedTargetCase{"nan_index", Matrix::Zero(2, 2), mat({{kNaN}, {0}}),
                                        "the target of row 0 is nan"},
                      RefusedTargetCase{"single_column_zero_target", Matrix::Zero(3, 1),
                                        mat({{1}, {0}, {1}}), "one output per class"},
                      RefusedTargetCase{"single_column_index_two", Matrix::Zero(2, 1),
                                        mat({{2}, {1}}), "the target of row 0 is 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SoftmaxCrossEntropyLoss, CheckTargetsAcceptsWhatForwardAccepts) {
  SoftmaxCrossEntropyLoss loss;
  EXPECT_NO_THROW(loss.check_targets(mat({{0}, {2}, {1}}), 3));
  // As an index, 1 would be out of range for one class; here it is accepted as the probability of
  // the only class.
  EXPECT_NO_THROW(loss.check_targets(mat({{1}, {1}}), 1));              // the one-class case
  EXPECT_NO_THROW(loss.check_targets(mat({{0.5f, 0.5f}, {1, 0}}), 2));  // probabilities
  EXPECT_NO_THROW(MSELoss().check_targets(mat({{7}}), 3));  // MSELoss checks batch by batch
}

// ---- shape guards of both losses ----

struct MismatchCase {
  const char* name;
  // A factory, not a finished loss, lets one table cover both loss types and gives each test its
  // own object.
  std::function<std::shared_ptr<Loss>()> make;
  const char* loss_name;
  // Rows and columns of the predictions, then rows and columns of the targets.
  Index pr, pc, tr, tc;
};

class LossShapeMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(LossShapeMismatch, RejectsBeforeTouchingTheGradient) {
  const MismatchCase& c = GetParam();
  Tensor p(Matrix::Ones(c.pr, c.pc), true);
  Tensor t(Matrix::Ones(c.tr, c.tc), false);
  p.grad.setConstant(4.0f);
  // The copy is compared after the throw, so a resize as well as a changed value would be noticed.
  const Matrix grad_before = p.grad;
  auto loss = c.make();
  // Searching with rfind from position 0 can only match at the very start, so the check is for a
  // prefix and leaves room for the longer softmax message.
  try {
    loss->forward(p, t);
    FAIL() << "expected a runtime_error";
  } catch (const std::runtime_error& e) {
    // SoftmaxCrossEntropyLoss goes on to say which target shapes it takes.
    EXPECT_EQ(std::string(e.what()).rfind(std::string(c.loss_name) + ": predictions are " +
                                              std::to_string(c.pr) + " x " + std::to_string(c.pc) +
                                              " but targets are " + std::to_string(c.tr) + " x " +
                                              std::to_string(c.tc),
                                          0),
              0u)
        << e.what();
  }
  EXPECT_EQ(p.grad, grad_before);
}

std::shared_ptr<Loss> make_mse() { return std::make_shared<MSELoss>(); }
std::shared_ptr<Loss> make_softmax() { return std::make_shared<SoftmaxCrossEntropyLoss>(); }

// A 2 x 1 target is refused by MSELoss, which has no class-index form; for softmax a single column
// fails here only because it has one row for two predictions.
INSTANTIATE_TEST_SUITE_P(
    Losses, LossShapeMismatch,
    ::testing::Values(
        MismatchCase{"mse_narrow_targets", make_mse, "MSELoss", 2, 3, 2, 1},
        // Same element count, other shape: a flat read would stay in bounds
        // but pair the wrong elements.
        MismatchCase{"mse_transposed", make_mse, "MSELoss", 2, 3, 3, 2},
        MismatchCase{"mse_wide_targets", make_mse, "MSELoss", 1, 2, 4, 2},
        MismatchCase{"mse_empty_targets", make_mse, "MSELoss", 2, 2, 0, 0},
        // One column is class indices, but only with as many rows.
        MismatchCase{"softmax_index_column_short", make_softmax, "SoftmaxCrossEntropyLoss", 2, 3, 1,
                     1},
        MismatchCase{"softmax_wide_targets", make_softmax, "SoftmaxCrossEntropyLoss", 2, 3, 2, 5},
        MismatchCase{"softmax_transposed", make_softmax, "SoftmaxCrossEntropyLoss", 2, 3, 3, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- L2Regularizer ----

TEST(L2Regularizer, HandComputedGradientAndPenalty) {
  Tensor w(mat({{1, 2}}), true);
  L2Regularizer reg(0.1f);
  EXPECT_FLOAT_EQ(reg.apply({&w}), 0.25f);  // 0.5 * 0.1 * (1 + 4)
  // Each element receives l2 * w, here 0.1 * 1 and 0.1 * 2, on top of a gradient that starts at
  // zero.
  EXPECT_TRUE(close(w.grad, mat({{0.1f, 0.2f}}), 0.0f, 1e-7f));

  w.grad.setConstant(1.0f);
  reg.apply({&w});
  EXPECT_TRUE(close(w.grad, mat({{1.1f, 1.2f}}), 0.0f, 1e-7f)) << "the penalty adds, never assigns";
}

TEST(L2Regularizer, SkipsFrozenParametersAndHandlesNothing) {
  // If it were not skipped, this parameter would add 0.5 * 2 * (9 + 16) = 25 to the penalty, and
  // its misshapen gradient would be refused. Only the live one counts: 0.5 * 2 * 1 = 1.
  Tensor frozen(mat({{3, 4}}), false);
  frozen.grad = mat({{7, 7, 7}});  // stale and of another shape: never read
  Tensor live(mat({{1}}), true);
  L2Regularizer reg(2.0f);
  EXPECT_EQ(reg.apply({&frozen, &live}), 1.0f);
  EXPECT_EQ(frozen.grad, mat({{7, 7, 7}}));
  EXPECT_EQ(live.grad, mat({{2}}));

  EXPECT_EQ(reg.apply({}), 0.0f);

  // With a strength of zero the penalty is 0 and existing gradients stay exactly as they were.
  L2Regularizer off(0.0f);
  live.grad.setConstant(5.0f);
  EXPECT_EQ(off.apply({&live}), 0.0f);
  EXPECT_EQ(live.grad, mat({{5}}));
}

TEST(L2Regularizer, EachGradientElementIsRoundedOnce) {
  // Sizes around the vector width exercise the vectorised body and its tail alike.
  std::mt19937 gen(21);
  // The tensors are stored by value, so their addresses are collected only after the last
  // emplace_back; growing the vector could move them and leave dangling pointers.
  std::vector<Tensor> params;
  for (Index n : {1, 7, 8, 9, 33, 1003}) {
    params.emplace_back(random_matrix(1, n, gen, 3.0f), true);
    params.back().grad = random_matrix(1, n, gen, 3.0f);
  }
  params.emplace_back(random_matrix(6, 5, gen), true);
  params.back().grad = random_matrix(6, 5, gen);
  std::vector<Tensor*> list;
  std::vector<Matrix> want;
  double squares = 0.0;
  const float l2 = 0.0123f;
  for (Tensor& p : params) {
    list.push_back(&p);
    // The expected result starts from a copy taken before apply runs, because apply changes the
    // gradients in place.
    Matrix g = p.grad;
    for (Index k = 0; k < g.size(); ++k) {
      // fma rounds l2 * w + g once. A product rounded before the addition could differ in the last
      // bit, and the comparison below allows no difference.
      g.data()[k] = std::fma(l2, p.data.data()[k], g.data()[k]);
      squares += double(p.data.data()[k]) * p.data.data()[k];
    }
    want.push_back(g);
  }
  const float penalty = L2Regularizer(l2).apply(list);
  for (std::size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(params[i].grad, want[i]) << "parameter " << i;
  }
  // The penalty is a float sum over more than a thousand squares, so it gets a relative tolerance,
  // unlike the gradients.
  EXPECT_NEAR(penalty, 0.5 * l2 * squares, 1e-5 * 0.5 * l2 * squares);
}

TEST(L2Regularizer, RejectsAMisshapedGradientBeforeChangingAny) {
  // The valid parameter comes first on purpose: updating while checking would already have changed
  // its gradient to (0.5, 1) before b was refused.
  Tensor a(mat({{1, 2}}), true);
  Tensor b(mat({{1, 2}, {3, 4}}), true);
  b.grad = Matrix::Zero(1, 2);  // as a Python assignment can leave it
  L2Regularizer reg(0.5f);
  try {
    reg.apply({&a, &b});
    FAIL() << "expected a runtime_error";
  } catch (const std::runtime_error& e) {
    // Parameters are numbered from 0 in the order they are passed, so b is parameter 1.
    EXPECT_STREQ(e.what(), "L2Regularizer: parameter 1 gradient is 1 x 2 but its value is 2 x 2");
  }
  EXPECT_EQ(a.grad, mat({{0, 0}}));
  EXPECT_EQ(b.grad, mat({{0, 0}}));
}
