// JITGraph: the traced training loop. trace_batch runs the model's forward once on a recording
// tape; fast_loop, evaluate and fast_fit then replay the recorded ops for every further batch
// without calling the model again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "autograd/tape.h"
#include "core/data_loader.h"
#include "core/fused_replay.h"
#include "core/layer.h"
#include "core/loss.h"
#include "core/optimizer.h"
#include "core/regularizer.h"

namespace velkor::core {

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
  std::vector<autograd::Tensor*> params;      // model->parameters() at trace time
  // Replay through FusedReplay where the trace allows it; false keeps the tape's own walks
  // (tests compare the two).
  bool fused_replay = true;

  // Throws std::invalid_argument when model, optimizer or loss_fn is missing.
  JITGraph(std::shared_ptr<Layer> model, std::shared_ptr<Optimizer> optimizer,
           std::shared_ptr<Loss> loss_fn, std::shared_ptr<Regularizer> regularizer);

  // Traces the model on the loader's next batch and makes the first update; returns that
  // batch's loss (penalty included), or 0 without tracing when the loader has no batch.
  float trace_batch(DataLoader& loader);
  // Trains on every batch left in the loader; returns the summed loss and the batch count.
  std::pair<float, std::uint32_t> fast_loop(DataLoader& loader);
  // The mean loss over the batches left in the loader, without any update.
  float evaluate(DataLoader& loader);
  // Multi-epoch training with optional validation, early stopping and a best-weights restore;
  // progress lines go to the process's standard output.
  void fast_fit(DataLoader& loader, DataLoader* val_loader, int epochs, float tol,
                int n_iter_no_change, bool verbose);

 private:
  // Column counts of the traced batch; a loader must match them to be replayed.
  autograd::Index input_cols_ = 0;
  autograd::Index target_cols_ = 0;
  // Set while a call runs; a second call meanwhile (from a Python op, or another thread) would
  // replace or walk the tape under the running one.
  std::atomic<bool> busy_{false};
  std::unique_ptr<FusedReplay> fused_;  // built by trace_batch; null when the trace has a Python op

  class BusyGuard;
  void untrace();
  void require_replayable(const DataLoader& loader, const char* who) const;
  void load_batch(DataLoader& loader);
  FusedReplay* fused();  // the plan, when it is on and still matches the tape
  float train_batch();
  float penalty();
  std::pair<float, std::uint32_t> run_fast_loop(DataLoader& loader);
  float run_evaluate(DataLoader& loader);
};

}  // namespace velkor::core
