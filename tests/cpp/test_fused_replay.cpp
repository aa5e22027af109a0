// FusedReplay against the tape's own walks: the same trace trained both ways must give the same
// losses, weights and parameter gradients within float32 rounding, for every built-in op, for
// shared weights, a smaller last batch and a model with an op the plan cannot see through.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "autograd/op.h"
#include "autograd/tape.h"
#include "core/data_loader.h"
#include "core/engine_rng.h"
#include "core/fused_replay.h"
#include "core/jit_graph.h"
#include "core/l2_regularizer.h"
#include "core/mse_loss.h"
#include "core/rule_optimizer.h"
#include "core/softmax_cross_entropy_loss.h"
#include "kernel_settings.h"
#include "kernels/kernels.h"
#include "layers/activation.h"
#include "layers/dense_layer.h"
#include "matrix_testing.h"
#include "sequential_model.h"

namespace {

using lumarc::testing::close;
using lumarc::testing::random_matrix;
using lumarc::testing::Sequential;
using velkor::autograd::Matrix;
using velkor::autograd::Tape;
using velkor::autograd::Tensor;
using namespace velkor::core;
using namespace velkor::layers;

// Y = X * X element by element: an op that is not built in, as a Python op is not.
class SquareOp : public velkor::autograd::Op {
 public:
  // Plain pointers, not owned: both tensors must outlive the op.
  Tensor* input;
  Tensor* output;
  SquareOp(Tensor* in, Tensor* out) : input(in), output(out) {}
  void forward() override {
    // The shape is set again on each run because a replay may bring a batch with another number of
    // rows, such as the last 4 of 100 rows in batches of 32.
    output->ensure_shape(input->data.rows(), input->data.cols());
    output->data = input->data.cwiseProduct(input->data);
  }
  void backward() override {
    // The gradient is added, not assigned, so that an input read by several ops collects all their
    // shares. For an input of 3 and an output gradient of 0.5 the share is 2 * 3 * 0.5 = 3.
    if (input->requires_grad) input->grad += 2.0f * input->data.cwiseProduct(output->grad);
  }
};

// Follows the pattern of a layer that records its own op: allocate the output on the tape, run the
// op once so that the next layer has values to read, then record it for the later walks.
struct SquareLayer : Layer {
  Tensor* forward(Tape& tape, Tensor& input) override {
    // The output needs a gradient exactly when the input does, because the layer has no parameters
    // of its own.
    Tensor* out = tape.alloc_tensor(input.data.rows(), input.data.cols(), input.requires_grad);
    auto op = std::make_shared<SquareOp>(&input, out);
    op->forward();
    tape.record_op(op);
    return out;
  }
  std::vector<Tensor*> parameters() override { return {}; }
};

// One model with its data sizes and training choices. The fused field is an expectation about the
// trace, checked in both modes, and does not choose the mode; that is the argument of train.
struct Case {
  const char* name;
  std::function<void(Sequential&)> layers;  // built after set_seed, so both copies are equal
  int in, out;
  int rows, batch;
  bool adam, cross_entropy, l2;
  bool fused;  // whether the plan can cover the trace
};

// Found by GoogleTest through the namespace of Case, so a failure prints the name and not the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds copies of the matrices, because the model and the graph that own the tensors are gone once
// train returns.
struct Training {
  std::vector<float> losses;
  std::vector<Matrix> weights, grads;
  float evaluated = 0.0f;
};

// With `indices`, the targets are one column of class indices instead of one-hot rows.
Training train(const Case& c, bool fused, bool indices = false) {
  set_seed(7);
  auto model = std::make_shared<Sequential>();
  c.layers(*model);
  std::shared_ptr<Optimizer> opt;
  if (c.adam)
    opt = std::make_shared<Adam>(0.01f);
  else
    opt = std::make_shared<SGD>(0.05f);
  std::shared_ptr<Loss> loss;
  if (c.cross_entropy)
    loss = std::make_shared<SoftmaxCrossEntropyLoss>();
  else
    loss = std::make_shared<MSELoss>();
  std::shared_ptr<Regularizer> reg;
  if (c.l2) reg = std::make_shared<L2Regularizer>(1e-3f);
  JITGraph graph(model, opt, loss, reg);
  // Set before the trace, so the whole run uses one mode.
  graph.fused_replay = fused;

  // The data has its own generator with a fixed seed, so each call for the same case trains on the
  // same rows whatever the layers drew from the engine's generator.
  std::mt19937 gen(11);
  const Matrix x = random_matrix(c.rows, c.in, gen);
  // Row i belongs to class (i * 7) % out in both forms. With four outputs the rows go 0, 3, 2, 1
  // and round again; row 1 is either the single number 3 or a one in column 3.
  Matrix y = Matrix::Zero(c.rows, indices ? 1 : c.out);
  for (int i = 0; i < c.rows; ++i) {
    if (indices)
      y(i, 0) = static_cast<float>((i * 7) % c.out);
    else
      y(i, (i * 7) % c.out) = 1.0f;
  }
  DataLoader loader(x, y, static_cast<std::uint32_t>(c.batch), false, false);
  Training run;
  // The trace has to come first: it records the tape and sets the traced output that the plan is
  // built from. Its loss is the first entry, so a run has five losses, one from the trace and four
  // from the epochs.
  run.losses.push_back(graph.trace_batch(loader));
  // This plan is built just to see whether the trace can be covered, and is then dropped. A null
  // result is the expected answer for the models with SquareLayer.
  EXPECT_EQ(FusedReplay::build(*graph.tape, graph.traced_output, graph.params) != nullptr, c.fused)
      << c.name;
  for (int epoch = 0; epoch < 4; ++epoch) {
    run.losses.push_back(graph.fast_loop(loader).first);
    // The loader is rewound after each epoch, so the next epoch, and evaluate after the last one,
    // start from the first batch.
    loader.reset();
  }
  for (Tensor* p : graph.params) {
    run.weights.push_back(p->data);
    run.grads.push_back(p->grad);
  }
  run.evaluated = graph.evaluate(loader);
  return run;
}

class FusedReplayMatchesPlain : public ::testing::TestWithParam<Case> {};

TEST_P(FusedReplayMatchesPlain, SameLossesWeightsAndGradients) {
  const Case& c = GetParam();
  const Training plain = train(c, false);
  const Training fused = train(c, true);
  // The sizes are asserted, not merely expected, because the loop below indexes both lists with
  // one counter.
  ASSERT_EQ(plain.losses.size(), fused.losses.size());
  for (std::size_t i = 0; i < plain.losses.size(); ++i) {
    // The allowance has a fixed part and one that grows with the loss: a loss of 2 may differ by
    // 3e-5. The fixed part keeps the check usable when the loss comes close to zero.
    EXPECT_NEAR(fused.losses[i], plain.losses[i], 1e-5f + 1e-5f * std::fabs(plain.losses[i]))
        << c.name << " epoch " << i;
  }
  EXPECT_NEAR(fused.evaluated, plain.evaluated, 1e-5f + 1e-5f * std::fabs(plain.evaluated));
  ASSERT_EQ(plain.weights.size(), fused.weights.size());
  for (std::size_t i = 0; i < plain.weights.size(); ++i) {
    EXPECT_TRUE(close(fused.weights[i], plain.weights[i], 1e-5f, 1e-4f))
        << c.name << " weight " << i;
    EXPECT_TRUE(close(fused.grads[i], plain.grads[i], 1e-5f, 1e-4f)) << c.name << " gradient " << i;
  }
}

// The two modes may differ by rounding, but one mode run twice may not. Both runs happen in one
// process, so anything the first leaves behind that changes the second shows up here.
TEST_P(FusedReplayMatchesPlain, RepeatsBitForBit) {
  const Case& c = GetParam();
  const Training first = train(c, true);
  const Training second = train(c, true);
  EXPECT_EQ(first.losses, second.losses) << c.name;
  for (std::size_t i = 0; i < first.weights.size(); ++i) {
    EXPECT_TRUE(first.weights[i] == second.weights[i]) << c.name << " weight " << i;
  }
}

// Class indices stand for the one-hot rows exactly: the trace (the tape's walks), both replays
// and evaluate give the same bits either way.
TEST_P(FusedReplayMatchesPlain, ClassIndicesGiveTheOneHotBits) {
  const Case& c = GetParam();
  if (!c.cross_entropy) GTEST_SKIP() << "class indices are for softmax cross-entropy";
  // Each form is compared with the other inside one mode, where the arithmetic is the same, so
  // exact equality can be asked for. Across the modes it could not.
  for (bool fused : {false, true}) {
    const Training one_hot = train(c, fused);
    const Training indices = train(c, fused, true);
    EXPECT_EQ(indices.losses, one_hot.losses) << c.name << " fused " << fused;
    EXPECT_EQ(indices.evaluated, one_hot.evaluated) << c.name << " fused " << fused;
    for (std::size_t i = 0; i < one_hot.weights.size(); ++i) {
      EXPECT_TRUE(indices.weights[i] == one_hot.weights[i]) << c.name << " weight " << i;
      EXPECT_TRUE(indices.grads[i] == one_hot.grads[i]) << c.name << " gradient " << i;
    }
  }
}

auto dense(int in, int out) { return std::make_shared<DenseLayer>(in, out); }

INSTANTIATE_TEST_SUITE_P(Models, FusedReplayMatchesPlain,
                         ::testing::Values(Case{"mlp_relu_sgd_cross_entropy",
                                                [](Sequential& m) {
                                                  m.add_module(dense(12, 16));
                                                  m.add_module(std::make_shared<ReLULayer>());
                                                  m.add_module(dense(16, 8));
                                                  m.add_module(std::make_shared<ReLULayer>());
                                                  m.add_module(dense(8, 4));
                                                },
                                                12, 4, 96, 32, false, true, false, true},
                                           Case{"leaky_relu_adam_mse_l2",
                                                [](Sequential& m) {
                                                  m.add_module(dense(12, 16));
                                                  // The slopes of the two activations differ, 0.1 here
                                                  // and 0.2 below, so using one slope for both would
                                                  // change the numbers.
                                                  m.add_module(
                                                      std::make_shared<LeakyReLULayer>(0.1f));
                                                  m.add_module(dense(16, 4));
                                                  m.add_module(
                                                      std::make_shared<LeakyReLULayer>(0.2f));
                                                },
                                                12, 4, 96, 32, true, false, true, true},
                                           Case{"smaller_last_batch_and_activation_first",
                                                [](Sequential& m) {
                                                  // The first op reads the batch itself, with no dense
                                                  // layer ahead of it. The 100 rows make three batches
                                                  // of 32 and one of 4, so the replay also has to cope
                                                  // with a change of shape.
                                                  m.add_module(std::make_shared<ReLULayer>());
                                                  m.add_module(dense(12, 16));
                                                  m.add_module(std::make_shared<ReLULayer>());
                                                  // A second activation directly after the first, so
                                                  // this one does not follow a dense layer.
                                                  m.add_module(std::make_shared<ReLULayer>());
                                                  m.add_module(dense(16, 4));
                                                },
                                                12, 4, 100, 32, false, true, false, true},
                                           Case{"shared_weights",
                                                [](Sequential& m) {
                                                  // The same object is added twice, so one weight
                                                  // receives gradient from two places in a single
                                                  // backward pass and both shares must be summed
                                                  // before the update. Width 10 on both sides lets the
                                                  // output go back in.
                                                  auto twice = dense(10, 10);
                                                  m.add_module(twice);
                                                  m.add_module(std::make_shared<ReLULayer>());
                                                  m.add_module(twice);
                                                  m.add_module(std::make_shared<ReLULayer>());
                                                  m.add_module(dense(10, 4));
                                                },
                                                10, 4, 64, 16, true, true, false, true},
                                           Case{"op_the_plan_cannot_see_through",
                                                [](Sequential& m) {
                                                  m.add_module(dense(12, 16));
                                                  m.add_module(std::make_shared<ReLULayer>());
                                                  // One op of this kind is enough for the plan to
                                                  // refuse the whole trace, although the layers around
                                                  // it are built in.
                                                  m.add_module(std::make_shared<SquareLayer>());
                                                  m.add_module(dense(16, 4));
                                                },
                                                12, 4, 96, 32, false, false, false, false},
                                           Case{"op_the_plan_cannot_see_through_cross_entropy",
                                                [](Sequential& m) {
                                                  m.add_module(dense(12, 16));
                                                  // With three outputs and a last batch of 4 rows,
                                                  // this op is also run on a smaller shape than the
                                                  // one it was traced with.
                                                  m.add_module(std::make_shared<SquareLayer>());
                                                  m.add_module(dense(16, 3));
                                                },
                                                12, 3, 100, 32, true, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FusedReplay, ResetTapeFallsBackToItsOwnWalks) {
  set_seed(3);
  auto model = std::make_shared<Sequential>();
  model->add_module(dense(4, 3));
  JITGraph graph(model, std::make_shared<SGD>(0.1f), std::make_shared<MSELoss>(), nullptr);
  std::mt19937 gen(1);
  DataLoader loader(random_matrix(8, 4, gen), random_matrix(8, 3, gen), 4, false, false);
  graph.trace_batch(loader);
  // Built by hand beside the graph, so that matches can be asked directly before and after the
  // reset.
  auto plan = FusedReplay::build(*graph.tape, graph.traced_output, graph.params);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->matches(*graph.tape));
  graph.tape->reset();
  EXPECT_FALSE(plan->matches(*graph.tape));
  // The graph itself must not replay the released log either.
  const Matrix before = graph.params[0]->data;
  // With the log released there is nothing to replay, so the loop must leave the weights exactly
  // as they were, even though the loader still has data.
  graph.fast_loop(loader);
  EXPECT_TRUE(graph.params[0]->data == before);
}

// Training on every instruction-set path and at one, two and three threads (with the size threshold
// at 0, so that every pass longer than one block is split) gives the bits of the baseline path on
// one thread, through the plain walks and through the fused replay. The layers are wide enough
// that passes, column sums and updates span several blocks.
TEST(KernelPathsInTraining, SameBitsOnEveryPathAndThreadCount) {
  namespace k = velkor::kernels;
  lumarc::testing::KernelSettings settings;
  const Case wide{"wide",
                  [](Sequential& m) {
                    m.add_module(dense(40, 300));
                    m.add_module(std::make_shared<ReLULayer>());
                    m.add_module(dense(300, 260));
                    m.add_module(std::make_shared<LeakyReLULayer>(0.1f));
                    m.add_module(dense(260, 10));
                  },
                  40,
                  10,
                  256,
                  128,
                  true,
                  true,
                  true,
                  true};
  // Each mode gets its own reference, since the fused and the plain numbers agree only within
  // rounding.
  for (bool fused : {false, true}) {
    // The baseline is the last of the available paths, hence the count less one.
    settings.use(k::available_count() - 1, 1);
    const Training want = train(wide, fused);
    // The loop includes the baseline on one thread as well, which simply repeats the reference
    // run.
    for (int path = 0; path < k::available_count(); ++path) {
      for (int threads : {1, 2, 3}) {
        // The path and thread count must be in place before train, as everything from the first
        // trace to evaluate has to run under them.
        settings.use(path, threads);
        const Training got = train(wide, fused);
        // The name is read from the active path after the switch, so a failure reports the path
        // that really ran.
        const std::string where = std::string(k::active().name) + ", " + std::to_string(threads) +
                                  " threads, fused " + std::to_string(fused);
        EXPECT_EQ(got.losses, want.losses) << where;
        EXPECT_EQ(got.evaluated, want.evaluated) << where;
        for (std::size_t i = 0; i < want.weights.size(); ++i) {
          EXPECT_TRUE(got.weights[i] == want.weights[i]) << where << ", weight " << i;
          EXPECT_TRUE(got.grads[i] == want.grads[i]) << where << ", gradient " << i;
        }
      }
    }
  }
}

}  // namespace
