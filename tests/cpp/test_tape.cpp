// Tape arena reuse, recording, the two walks over the log and their hazards.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/tape.h"
#include "matrix_testing.h"

using lumarc::testing::mat;
using velkor::autograd::Matrix;
using velkor::autograd::Op;
using velkor::autograd::Tape;
using velkor::autograd::Tensor;

namespace {

// Appends its name to a shared journal on every call; may run an extra action.
struct JournalOp : Op {
  std::vector<std::string>* journal;
  std::string name;
  std::function<void()> on_backward;
  JournalOp(std::vector<std::string>* j, std::string n) : journal(j), name(std::move(n)) {}
  void forward() override { journal->push_back("f" + name); }
  void backward() override {
    journal->push_back("b" + name);
    if (on_backward) on_backward();
  }
};

// Adds its input's value into the input's gradient; used to watch accumulation.
struct AccumulateOp : Op {
  Tensor* x;
  explicit AccumulateOp(Tensor* x) : x(x) {}
  void forward() override {}
  void backward() override { x->grad += x->data; }
};

struct ThrowingOp : Op {
  void forward() override { throw std::runtime_error("forward failed"); }
  void backward() override { throw std::runtime_error("backward failed"); }
};

}  // namespace

TEST(Tape, ConstructionReservesTheLog) {
  Tape tape(false);
  EXPECT_FALSE(tape.record_ops);
  EXPECT_EQ(tape.cursor, 0u);
  EXPECT_TRUE(tape.ops.empty());
  EXPECT_GE(tape.ops.capacity(), Tape::kReservedOps);
}

TEST(Tape, NonRecordingTapeNeverHandsOutGradients) {
  Tape tape(false);
  Tensor* t = tape.alloc_tensor(2, 3, true);
  EXPECT_FALSE(t->requires_grad);
  EXPECT_EQ(t->grad.size(), 0);
  std::vector<std::string> journal;
  tape.record_op(std::make_shared<JournalOp>(&journal, "a"));
  EXPECT_TRUE(tape.ops.empty());
  tape.backward();
  EXPECT_TRUE(journal.empty());
}

TEST(Tape, ResetHandsOutTheSameSlotsAndKeepsValues) {
  Tape tape;
  Tensor* a = tape.alloc_tensor(2, 2, true);
  Tensor* b = tape.alloc_tensor(1, 3, true);
  Tensor* c = tape.alloc_tensor(1, 1, false);
  a->data.setConstant(5);
  a->grad.setConstant(1);
  b->grad.setConstant(1);
  tape.reset();

  EXPECT_EQ(tape.alloc_tensor(2, 2, true), a);
  EXPECT_TRUE((a->data.array() == 5).all()) << "values are never cleared by allocation";
  EXPECT_TRUE(a->grad.isZero());
  EXPECT_EQ(tape.tensors.size(), 3u);
  EXPECT_EQ(tape.cursor, 1u);

  // zero_grad reaches every slot ever created, not only those in use since the reset.
  b->grad.setConstant(2);
  tape.zero_grad();
  EXPECT_TRUE(b->grad.isZero());

  // A reused slot with another shape: reshaped, gradient zeroed only when it requires gradients.
  EXPECT_EQ(tape.alloc_tensor(3, 3, true), b);
  EXPECT_EQ(b->data.rows(), 3);
  EXPECT_EQ(b->grad.rows(), 3);
  EXPECT_TRUE(b->grad.isZero());
  c->grad = mat({{7, 7}});
  EXPECT_EQ(tape.alloc_tensor(4, 4, false), c);
  EXPECT_EQ(c->grad, mat({{7, 7}}));
}

TEST(Tape, ThousandsOfTensorsNeverMove) {
  Tape tape;
  std::vector<Tensor*> seen;
  for (int i = 0; i < 5000; ++i) {
    Tensor* t = tape.alloc_tensor(1, 1, false);
    t->data(0, 0) = static_cast<float>(i);
    seen.push_back(t);
  }
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(seen[i], &tape.tensors[i]);
    ASSERT_EQ(seen[i]->data(0, 0), static_cast<float>(i));
  }
}

TEST(Tape, PushTensorCopies) {
  Tape tape;
  Matrix source = mat({{1, 2}, {3, 4}});
  Tensor* t = tape.push_tensor(source, true);
  source(0, 0) = 100;
  EXPECT_EQ(t->data, mat({{1, 2}, {3, 4}}));
  EXPECT_TRUE(t->requires_grad);
  EXPECT_EQ(tape.push_tensor(Matrix(0, 0), true)->data.size(), 0);
}

TEST(Tape, NegativeShapeIsRefusedWithoutAdvancing) {
  Tape tape;
  EXPECT_THROW(tape.alloc_tensor(-1, 3, true), std::invalid_argument);
  EXPECT_EQ(tape.cursor, 0u);
  EXPECT_TRUE(tape.tensors.empty());
}

TEST(Tape, WalksRunInRecordingOrderAndReverse) {
  Tape tape;
  std::vector<std::string> journal;
  for (const char* n : {"1", "2", "3"}) tape.record_op(std::make_shared<JournalOp>(&journal, n));
  tape.replay_forward();
  tape.backward();
  EXPECT_EQ(journal, (std::vector<std::string>{"f1", "f2", "f3", "b3", "b2", "b1"}));

  // Turning recording off later does not remove what was recorded.
  tape.record_ops = false;
  journal.clear();
  tape.backward();
  EXPECT_EQ(journal.size(), 3u);
}

TEST(Tape, BackwardAccumulates) {
  Tape tape;
  Tensor* x = tape.push_tensor(mat({{1, 2}}), true);
  tape.record_op(std::make_shared<AccumulateOp>(x));
  tape.backward();
  tape.backward();
  EXPECT_EQ(x->grad, mat({{2, 4}}));
  Tape().backward();  // an empty log is a no-op
}

TEST(Tape, ExceptionStopsTheWalkAndKeepsTheLog) {
  Tape tape;
  std::vector<std::string> journal;
  tape.record_op(std::make_shared<JournalOp>(&journal, "early"));
  tape.record_op(std::make_shared<ThrowingOp>());
  tape.record_op(std::make_shared<JournalOp>(&journal, "late"));
  EXPECT_THROW(tape.backward(), std::runtime_error);
  EXPECT_EQ(journal, std::vector<std::string>{"blate"});
  EXPECT_EQ(tape.ops.size(), 3u);
}

TEST(Tape, ResetReleasesOpsButOtherHandlesKeepThemAlive) {
  Tape tape;
  std::vector<std::string> journal;
  auto op = std::make_shared<JournalOp>(&journal, "a");
  tape.record_op(op);
  EXPECT_EQ(op.use_count(), 2);
  tape.reset();
  EXPECT_TRUE(tape.ops.empty());
  EXPECT_TRUE(tape.record_ops);
  EXPECT_EQ(op.use_count(), 1);
}

TEST(Tape, OpThatResetsItsOwnTapeDuringBackwardIsSafe) {
  // Hazard: an op (a Python one in practice) resets or records onto the tape mid-walk.
  Tape tape;
  std::vector<std::string> journal;
  for (const char* n : {"1", "2"}) tape.record_op(std::make_shared<JournalOp>(&journal, n));
  auto resetter = std::make_shared<JournalOp>(&journal, "r");
  resetter->on_backward = [&] { tape.reset(); };
  tape.record_op(resetter);
  tape.backward();
  EXPECT_EQ(journal, std::vector<std::string>{"br"});

  auto grower = std::make_shared<JournalOp>(&journal, "g");
  grower->on_backward = [&] {
    for (int i = 0; i < 20000; ++i) tape.record_op(std::make_shared<JournalOp>(&journal, "x"));
  };
  tape.record_op(std::make_shared<JournalOp>(&journal, "0"));
  tape.record_op(grower);
  journal.clear();
  tape.backward();
  EXPECT_EQ(journal, (std::vector<std::string>{"bg", "b0"}));
}

namespace {

// Assigns its input's value, reshaped, to its output without touching the output's gradient, as
// an op written in Python does with `y.data = ...`.
struct ValueOnlyOp : Op {
  Tensor* x;
  Tensor* y;
  ValueOnlyOp(Tensor* x, Tensor* y) : x(x), y(y) {}
  void forward() override { y->data = x->data; }
  void backward() override {}
};

}  // namespace

TEST(Tape, ReplayGivesAValueThatChangedShapeAGradientOfItsShape) {
  Tape tape(true);
  Tensor* x = tape.push_tensor(mat({{1, 2}, {3, 4}, {5, 6}}), false);
  Tensor* y = tape.alloc_tensor(3, 2, true);
  Tensor* frozen = tape.alloc_tensor(1, 1, false);
  tape.record_op(std::make_shared<ValueOnlyOp>(x, y));
  y->grad.setConstant(7.0f);
  tape.replay_forward();  // same shape: the gradient is left as it is
  EXPECT_EQ(y->grad, Matrix::Constant(3, 2, 7.0f));

  x->data = mat({{1, 2}});  // a smaller last batch
  tape.replay_forward();
  EXPECT_EQ(y->data, mat({{1, 2}}));
  EXPECT_EQ(y->grad, Matrix::Zero(1, 2));
  frozen->data = mat({{1, 2, 3}});  // no gradient to keep in step
  tape.replay_forward();
  EXPECT_EQ(frozen->grad.size(), 0);
}
