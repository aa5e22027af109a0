// JITGraph's training hooks, which Python cannot drive precisely: where the between-batch check
// runs and what a throwing check leaves behind (batches applied, the loader's cursor, the best
// weights and the History of fast_fit), its throttling, the epoch callback's stop, the halt
// flag read before every batch, an exception classed as a stop request, and History's shared
// storage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/data_loader.h"
#include "core/engine_rng.h"
#include "core/jit_graph.h"
#include "core/mse_loss.h"
#include "core/rule_optimizer.h"
#include "layers/dense_layer.h"
#include "matrix_testing.h"
#include "sequential_model.h"

using lumarc::testing::random_matrix;
using lumarc::testing::Sequential;
using velkor::autograd::Matrix;
using velkor::core::DataLoader;
using velkor::core::History;
using velkor::core::JITGraph;
using velkor::core::TrainingHooks;

namespace {

// fast_fit's options for a run of `epochs` without a log, where any improvement counts.
velkor::core::FitOptions quiet(int epochs) {
  velkor::core::FitOptions options;
  options.epochs = epochs;
  options.tol = 0.0f;
  options.verbose = false;
  return options;
}

struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped by the hook") {}
};

// A linear model trained with SGD on 10 batches of 4 rows, without shuffling.
class TrainingHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velkor::core::set_seed(5);
    model = std::make_shared<Sequential>();
    model->add_module(std::make_shared<velkor::layers::DenseLayer>(3, 2));
    graph = std::make_unique<JITGraph>(model, std::make_shared<velkor::core::SGD>(0.05f),
                                       std::make_shared<velkor::core::MSELoss>(), nullptr);
    std::mt19937 gen(11);
    const Matrix x = random_matrix(40, 3, gen), y = random_matrix(40, 2, gen);
    loader = std::make_unique<DataLoader>(x, y, 4, false, false);
    graph->trace_batch(*loader);
    loader->reset();
  }

  std::vector<Matrix> weights() const {
    std::vector<Matrix> out;
    for (auto* p : model->parameters()) out.push_back(p->data);
    return out;
  }

  // A check that runs before every batch and throws on its n-th run.
  TrainingHooks throw_on_check(int n) {
    TrainingHooks hooks;
    hooks.check_interval = std::chrono::steady_clock::duration::zero();
    hooks.check = [this, n] {
      if (++checks == n) throw Stopped();
    };
    return hooks;
  }

  std::shared_ptr<Sequential> model;
  std::unique_ptr<JITGraph> graph;
  std::unique_ptr<DataLoader> loader;
  int checks = 0;
};

TEST_F(TrainingHooksTest, ThrowingCheckStopsFastLoopBetweenBatches) {
  EXPECT_THROW(graph->fast_loop(*loader, throw_on_check(4)), Stopped);
  EXPECT_EQ(checks, 4);
  EXPECT_EQ(loader->cursor, 12u);  // three whole batches taken, the fourth never started
  // The graph replays on from there.
  EXPECT_EQ(graph->fast_loop(*loader).second, 7u);
}

TEST_F(TrainingHooksTest, ThrowingCheckStopsEvaluateAndChangesNothing) {
  const std::vector<Matrix> before = weights();
  EXPECT_THROW(graph->evaluate(*loader, throw_on_check(2)), Stopped);
  EXPECT_EQ(loader->cursor, 4u);
  const std::vector<Matrix> after = weights();
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]);
}

TEST_F(TrainingHooksTest, ThrowingCheckInFastFitRestoresTheBestWeightsAndRecordsTheRun) {
  // With this step size the training loss falls every epoch: the best epoch is the last one
  // that finished. Every epoch runs one check at its start and one before each of 10 batches.
  std::vector<Matrix> after_epoch_1;
  TrainingHooks hooks = throw_on_check(11 + 11 + 5);  // the fifth check of epoch 2
  hooks.on_epoch = [&](int epoch, float, std::optional<float> val) {
    EXPECT_FALSE(val.has_value());
    if (epoch == 1) after_epoch_1 = weights();
    return true;
  };
  EXPECT_THROW(graph->fast_fit(*loader, nullptr, quiet(100), hooks), Stopped);
  const History history = *graph->history();
  EXPECT_EQ(history.epochs, (std::vector<int>{0, 1}));
  EXPECT_EQ(history.best_epoch, 1);
  EXPECT_TRUE(history.interrupted);
  EXPECT_FALSE(history.stopped_early);
  const std::vector<Matrix> now = weights();
  ASSERT_EQ(after_epoch_1.size(), now.size());
  for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], after_epoch_1[i]);
}

TEST_F(TrainingHooksTest, CheckIsThrottledByItsInterval) {
  TrainingHooks hooks;
  hooks.check_interval = std::chrono::hours(1);
  hooks.check = [this] { ++checks; };
  graph->fast_fit(*loader, loader.get(), quiet(5), hooks);
  EXPECT_EQ(checks, 0);

  hooks.check_interval = std::chrono::steady_clock::duration::zero();
  graph->fast_fit(*loader, loader.get(), quiet(2), hooks);
  EXPECT_EQ(checks, 2 * (1 + 10 + 10));  // per epoch: its start, 10 training, 10 validation
}

TEST_F(TrainingHooksTest, EpochCallbackStopsLikeEarlyStopping) {
  TrainingHooks hooks;
  std::vector<int> seen;
  hooks.on_epoch = [&](int epoch, float train_loss, std::optional<float> val_loss) {
    seen.push_back(epoch);
    EXPECT_EQ(train_loss, graph->history()->train_loss.back());
    EXPECT_EQ(*val_loss, graph->history()->val_loss.back());
    return epoch < 2;
  };
  const History history = graph->fast_fit(*loader, loader.get(), quiet(100), hooks);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(history.epochs, seen);
  EXPECT_TRUE(history.stopped_early);
  EXPECT_FALSE(history.interrupted);
}

TEST_F(TrainingHooksTest, HaltFlagIsReadBeforeEveryBatchWithoutTheThrottle) {
  // The check's interval is an hour: only the flag can stop the call, at the next batch.
  std::atomic<bool> halt{false};
  TrainingHooks hooks;
  hooks.check_interval = std::chrono::hours(1);
  hooks.check = [] {};
  hooks.halt = &halt;
  hooks.on_halt = [] { throw Stopped(); };
  std::vector<Matrix> after_epoch_1;
  hooks.on_epoch = [&](int epoch, float, std::optional<float>) {
    if (epoch == 1) after_epoch_1 = weights();
    if (epoch == 2) halt.store(true);
    return true;
  };
  EXPECT_THROW(graph->fast_fit(*loader, nullptr, quiet(100), hooks), Stopped);
  EXPECT_EQ(graph->history()->epochs, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(loader->cursor, 40u);  // the epoch-3 start was the first boundary after the flag
  // A stop asked for by a hook keeps the best weights: those of epoch 2, the last to finish.
  EXPECT_EQ(graph->history()->best_epoch, 2);

  halt.store(true);
  loader->reset();
  EXPECT_THROW(graph->fast_loop(*loader, hooks), Stopped);
  EXPECT_EQ(loader->cursor, 0u);  // not one batch started
}

// MSE that throws on its n-th call, as a Python op in the replay raises.
class FailingLoss : public velkor::core::MSELoss {
 public:
  explicit FailingLoss(int n) : n_(n) {}
  float forward(velkor::autograd::Tensor& predictions,
                const velkor::autograd::Tensor& targets) override {
    if (++calls_ == n_) throw std::out_of_range("raised inside the replay");
    return MSELoss::forward(predictions, targets);
  }

 private:
  int n_, calls_ = 0;
};

TEST_F(TrainingHooksTest, AnErrorClassedAsAStopRequestRestoresTheBestWeights) {
  // The error comes in epoch 3 (10 batches per epoch); the loss falls every epoch, so the best
  // epoch is 2. Only when is_stop_request says so are its weights restored.
  for (const bool is_stop : {false, true}) {
    SetUp();
    graph->loss_fn = std::make_shared<FailingLoss>(3 * 10 + 5);
    std::vector<Matrix> after_epoch_2;
    TrainingHooks hooks;
    hooks.is_stop_request = [is_stop] {
      try {
        throw;
      } catch (const std::out_of_range&) {
        return is_stop;
      }
    };
    hooks.on_epoch = [&](int epoch, float, std::optional<float>) {
      if (epoch == 2) after_epoch_2 = weights();
      return true;
    };
    EXPECT_THROW(graph->fast_fit(*loader, nullptr, quiet(100), hooks), std::out_of_range);
    EXPECT_EQ(graph->history()->best_epoch, 2);
    EXPECT_TRUE(graph->history()->interrupted);
    const std::vector<Matrix> now = weights();
    bool restored = true;
    for (std::size_t i = 0; i < now.size(); ++i) restored = restored && now[i] == after_epoch_2[i];
    EXPECT_EQ(restored, is_stop);
  }
}

TEST(HistorySeries, CopiesShareValuesAndAppendsNeverChangeACopy) {
  velkor::core::Series<int> original;
  for (int i = 0; i < 20; ++i) original.push_back(i);
  const velkor::core::Series<int> copy = original;  // O(1): the same storage
  EXPECT_EQ(copy.begin(), original.begin());
  for (int i = 20; i < 1000; ++i) original.push_back(i);  // in place, then in new blocks
  ASSERT_EQ(copy.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(copy[i], i);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(original[i], i);

  // A copy appended to gets a block of its own once the slot after it is taken.
  velkor::core::Series<int> branch = copy;
  branch.push_back(-1);
  EXPECT_NE(branch.begin(), original.begin());
  EXPECT_EQ(branch.back(), -1);
  EXPECT_EQ(original[20], 20);
  EXPECT_EQ(copy.size(), 20u);
}

}  // namespace
