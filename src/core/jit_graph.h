// JITGraph: the replay engine. trace_batch runs the model's forward once on a recording tape;
// fast_loop, evaluate, loss_and_gradient and fast_fit then replay the recorded ops for every
// further batch without calling the model again. What fast_fit does between epochs (early
// stopping, the log, the History) is the fit policy's (fit_policy.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "autograd/tape.h"
#include "core/data_loader.h"
#include "core/fit_policy.h"
#include "core/fused_replay.h"
#include "core/history.h"
#include "core/layer.h"
#include "core/loss.h"
#include "core/metrics.h"
#include "core/optimizer.h"
#include "core/regularizer.h"
#include "core/training_hooks.h"

namespace velkor::core {

// loss_and_gradient's result: the loss and one gradient per entry of the model's parameters().
struct LossAndGradient {
  float loss = 0.0f;
  std::vector<autograd::Matrix> gradients;
};

// evaluate's result with metrics: the loss and metrics[i] for the set's metric i.
struct Evaluation {
  float loss = 0.0f;
  std::array<float, MetricSet::kMax> metrics{};
};

class JITGraph {
 public:
  std::shared_ptr<Layer> model;
  std::shared_ptr<Optimizer> optimizer;
  std::shared_ptr<Loss> loss_fn;
  std::shared_ptr<Regularizer> regularizer;  // may be empty: no penalty
  std::shared_ptr<autograd::Tape> tape;      // empty until a trace succeeds
  autograd::Tensor* traced_input = nullptr;  // tape tensors that receive each batch
  autograd::Tensor* traced_target = nullptr;
  autograd::Tensor* traced_output = nullptr;  // what the model returned during the trace
  std::vector<autograd::Tensor*> params;      // model->parameters() at trace time, each tensor once
  // Replay through FusedReplay where the trace allows it; false keeps the tape's own walks
  // (tests compare the two).
  bool fused_replay = true;

  // Throws std::invalid_argument when model, optimizer or loss_fn is missing.
  JITGraph(std::shared_ptr<Layer> model, std::shared_ptr<Optimizer> optimizer,
           std::shared_ptr<Loss> loss_fn, std::shared_ptr<Regularizer> regularizer);

  // Traces the model on the loader's next batch and makes the first update; returns that
  // batch's loss (penalty included). A used-up loader is reset first; one that delivers no
  // batch even then is refused (std::invalid_argument) before anything changes.
  float trace_batch(DataLoader& loader);
  // Trains on every batch left in the loader; returns the summed loss and the batch count.
  // An exception from hooks.check stops it between two batches; earlier updates stay applied.
  std::pair<float, std::uint32_t> fast_loop(DataLoader& loader, const TrainingHooks& hooks = {});
  // The mean loss per row over the batches left in the loader (penalty added once), without
  // any update. A used-up loader is reset first; one that delivers no batch even then is
  // refused (std::invalid_argument).
  float evaluate(DataLoader& loader, const TrainingHooks& hooks = {});
  // The same pass, measuring `metrics` too, each the mean over the rows. Throws
  // std::invalid_argument when a metric cannot be measured on the model's predictions.
  Evaluation evaluate(DataLoader& loader, const MetricSet& metrics,
                      const TrainingHooks& hooks = {});
  // The mean loss over every row of the loader's epoch plus the penalty (as evaluate gives it)
  // and the gradient of that loss with respect to each entry of model->parameters(), in that
  // order (zeros for a parameter that does not require one), without any update: the
  // objective of a full-batch optimizer. The loader is reset first and read to its end. An
  // untraced graph records the model on the loader's first batch first, without an update.
  // Afterwards every parameter's gradient holds the returned one. A loader that delivers no
  // batch is refused (std::invalid_argument).
  LossAndGradient loss_and_gradient(DataLoader& loader, const TrainingHooks& hooks = {});
  // Multi-epoch training with optional validation, early stopping and a best-weights restore;
  // progress lines go to the process's standard output. Returns the run's History, which
  // history() also shows while the run goes on. An exception from a hook (hooks.check,
  // hooks.on_halt or hooks.on_epoch), or one hooks.is_stop_request calls a stop, restores the
  // best weights so far before it propagates; any other error propagates at once, leaving the
  // weights of the last update. A validation loader that delivers no batch is refused
  // (std::invalid_argument) before anything changes, and so are unknown metric names, a
  // monitor that names nothing measured, or a metric the predictions do not allow; so are a
  // training loader that delivers no batch and a tol that is not finite. An epoch whose
  // monitored value or loss is not finite never counts as the best. Training
  // metrics are means over the rows of the epoch's batches as they were trained (the training
  // loss is the mean over batches); validation metrics the means over the validation rows.
  // Defined with the rest of the fit policy, in fit_policy.cpp.
  History fast_fit(DataLoader& loader, DataLoader* val_loader, const FitOptions& options,
                   const TrainingHooks& hooks = {});
  // The latest fast_fit's History as it stood after the last finished epoch (so also complete
  // after an exception); null before the first fast_fit. The snapshot is immutable and shared
  // by every read until the next epoch ends, and making it is O(1). Safe to call from another
  // thread while fast_fit runs.
  std::shared_ptr<const History> history() const;

 private:
  // Column counts of the traced batch; a loader must match them to be replayed.
  autograd::Index input_cols_ = 0;
  autograd::Index target_cols_ = 0;
  // Set while a call runs; a second call meanwhile (from a Python op, or another thread) would
  // replace or walk the tape under the running one.
  std::atomic<bool> busy_{false};
  std::unique_ptr<FusedReplay> fused_;  // built by trace_batch; null when the trace has a Python op

  HistoryRecord history_;  // the latest fast_fit's

  // Marks the graph busy for one call.
  class BusyGuard {
   public:
    explicit BusyGuard(JITGraph& graph) : graph_(graph) {
      if (graph_.busy_.exchange(true)) {
        throw std::runtime_error(
            "JITGraph: called while another call on the same graph is running (from a Python op "
            "inside the graph, or from another thread)");
      }
    }
    ~BusyGuard() { graph_.busy_.store(false); }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

   private:
    JITGraph& graph_;
  };

  // The sums of one pass over a loader's batches.
  struct Pass {
    float total = 0.0f;  // the batch losses summed (fast_loop's total)
    std::uint32_t batches = 0;
    double row_weighted = 0.0;  // each batch loss times its row count
    autograd::Index rows = 0;
  };
  void untrace();
  // Records the model on the loader's next batch (there is one) and makes the graph replay it;
  // with `update`, the traced batch's update is made too. Returns that batch's loss.
  float trace(DataLoader& loader, bool update);
  // What run_batch does after the loss: nothing more, backward, or backward and the update.
  enum class BatchMode { evaluate, gradient, train };
  // Throws unless the graph can replay the loader's batches: the next one, or with
  // after_reset those of the loader's next epoch; the loss checks all of the loader's targets
  // too. Every pass over a loader asks for that before its first batch (the data may have
  // changed since the last pass), and the replay then skips the loss's check of each batch.
  void require_replayable(const DataLoader& loader, const char* who,
                          bool after_reset = false) const;
  // Throws std::invalid_argument unless the loader delivers a batch in its next epoch:
  // "JITGraph.WHO: WHICH has no batch to deliver (...)" and then `advice`.
  static void require_batches(const DataLoader& loader, const char* who, const char* which,
                              const char* advice);
  void load_batch(DataLoader& loader);
  FusedReplay* fused();  // the plan, when it is on and still matches the tape
  float run_batch(BatchMode mode, MetricSums* metrics);
  float penalty();
  // Every batch left in the loader, trained on (train) or only evaluated, adding to `metrics`
  // when given. `who` is the method the user called, for error messages.
  Pass run_pass(DataLoader& loader, const char* who, Pacer& pacer, bool train, MetricSums* metrics);
  float mean_per_row(const Pass& pass);  // the penalty added once
  // The two passes of one of fast_fit's epochs.
  float train_epoch(DataLoader& loader, Pacer& pacer, MetricSums& metrics);
  float validate_epoch(DataLoader& loader, Pacer& pacer, MetricSums& metrics);
};

}  // namespace velkor::core
