// JITGraph: tracing, the replay of one batch, training and evaluation loops, and multi-epoch
// training with early stopping and its log.
#include "core/jit_graph.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace velkor::core {

namespace {

// Whether the loader delivers a batch in its next epoch, after a reset.
bool delivers_after_reset(const DataLoader& loader) {
  return loader.rows() > 0 &&
         (!loader.drop_last || loader.rows() >= static_cast<autograd::Index>(loader.batch_size));
}

// "JITGraph.WHO: WHICH has no batch to deliver (R rows, batch_size B[, drop_last])"
std::string no_batch(const char* who, const char* which, const DataLoader& loader) {
  return std::string("JITGraph.") + who + ": " + which + " has no batch to deliver (" +
         std::to_string(loader.rows()) + " rows, batch_size " + std::to_string(loader.batch_size) +
         (loader.drop_last ? ", drop_last" : "") + ")";
}

}  // namespace

class JITGraph::BusyGuard {
 public:
  explicit BusyGuard(JITGraph& graph) : graph_(graph) {
    if (graph_.busy_.exchange(true)) {
      throw std::runtime_error(
          "JITGraph: called while another call on the same graph is running (from a Python op "
          "inside the graph, or from another thread)");
    }
  }
  ~BusyGuard() { graph_.busy_.store(false); }

 private:
  JITGraph& graph_;
};

JITGraph::JITGraph(std::shared_ptr<Layer> model_, std::shared_ptr<Optimizer> optimizer_,
                   std::shared_ptr<Loss> loss_fn_, std::shared_ptr<Regularizer> regularizer_)
    : model(std::move(model_)),
      optimizer(std::move(optimizer_)),
      loss_fn(std::move(loss_fn_)),
      regularizer(std::move(regularizer_)) {
  if (!model || !optimizer || !loss_fn) {
    throw std::invalid_argument("JITGraph: model, optimizer and loss_fn are all required");
  }
}

void JITGraph::untrace() {
  fused_.reset();
  tape.reset();
  traced_input = traced_target = traced_output = nullptr;
  params.clear();
}

float JITGraph::trace_batch(DataLoader& loader) {
  BusyGuard guard(*this);
  if (!loader.has_next_batch()) {
    // A loader that never delivers a batch is refused; a used-up one starts its next epoch
    // (re-tracing after a pass over the data is the usual reason to call this again).
    if (!delivers_after_reset(loader)) {
      throw std::invalid_argument(no_batch("trace_batch", "the loader", loader) +
                                  "; there is nothing to trace");
    }
    loader.reset();
  }
  // Untraced until every step has succeeded: a failed trace must never leave the graph
  // replaying a half-built tape.
  untrace();
  auto new_tape = std::make_shared<autograd::Tape>(true);
  autograd::Matrix features, targets;
  loader.next_batch(features, targets);
  autograd::Tensor* input = new_tape->push_tensor(features, false);
  autograd::Tensor* target = new_tape->push_tensor(targets, false);
  // Each parameter once, in first-occurrence order: a layer shared by two parents, or added
  // twice, appears in parameters() once per registration, and would otherwise be stepped,
  // penalised and snapshotted that many times per batch.
  std::vector<autograd::Tensor*> new_params;
  {
    std::unordered_set<const autograd::Tensor*> seen;
    for (autograd::Tensor* p : model->parameters()) {
      if (seen.insert(p).second) new_params.push_back(p);
    }
  }
  optimizer->set_parameters(new_params);
  // The traced step starts from clean gradients, as every replayed step does: the parameters
  // may still hold an earlier graph's last batch, a penalty gradient or a manual backward.
  optimizer->zero_grad();
  autograd::Tensor* output = model->forward(*new_tape, *input);
  // A bad target is reported by its row in the data, not in a shuffled batch.
  loss_fn->check_targets(loader.given_targets(), output->data.cols());
  float loss = loss_fn->forward(*output, *target);
  new_tape->backward();
  if (regularizer) loss += regularizer->apply(new_params);
  optimizer->step();
  std::unique_ptr<FusedReplay> plan = FusedReplay::build(*new_tape, output, new_params);

  fused_ = std::move(plan);
  tape = std::move(new_tape);
  traced_input = input;
  traced_target = target;
  traced_output = output;
  params = std::move(new_params);
  input_cols_ = features.cols();
  target_cols_ = targets.cols();
  return loss;
}

void JITGraph::require_replayable(const DataLoader& loader, const char* who,
                                  bool after_reset) const {
  const bool has_batch = after_reset ? loader.rows() > 0 && (!loader.drop_last ||
                                                              loader.rows() >= loader.batch_size)
                                     : loader.has_next_batch();
  if (!has_batch) return;
  if (!tape) {
    throw std::runtime_error(std::string("JITGraph.") + who +
                             ": the graph has not been traced; call trace_batch first");
  }
  if (loader.feature_cols() != input_cols_ || loader.target_cols() != target_cols_) {
    throw std::runtime_error(
        std::string("JITGraph.") + who + ": the loader has " +
        std::to_string(loader.feature_cols()) + " feature and " +
        std::to_string(loader.target_cols()) + " target columns, the trace " +
        std::to_string(input_cols_) + " and " + std::to_string(target_cols_));
  }
  loss_fn->check_targets(loader.given_targets(), traced_output->data.cols());
  // The optimizer holds raw parameter pointers; if another graph handed it its own model's
  // parameters since, stepping would update (or, once that model is gone, free) tensors of
  // another model.
  if (optimizer->params != params) {
    throw std::runtime_error(std::string("JITGraph.") + who +
                             ": the optimizer was given other parameters since this graph was "
                             "traced (is it shared with another graph?); call trace_batch again");
  }
}

// Copies the next batch straight into the traced tensors; their storage is kept while the
// batch size is unchanged, so steady-state replay allocates nothing.
void JITGraph::load_batch(DataLoader& loader) {
  loader.next_batch(traced_input->data, traced_target->data);
}

float JITGraph::penalty() { return regularizer ? regularizer->apply(params) : 0.0f; }

FusedReplay* JITGraph::fused() {
  return fused_replay && fused_ && fused_->matches(*tape) ? fused_.get() : nullptr;
}

float JITGraph::train_batch() {
  // The fused plan zeroes nothing up front: the first contribution to each gradient assigns it.
  FusedReplay* plan = fused();
  if (plan) {
    plan->forward();
  } else {
    optimizer->zero_grad();
    tape->zero_grad();
    tape->replay_forward();
  }
  float loss = loss_fn->forward(*traced_output, *traced_target);
  if (plan) {
    plan->backward();
  } else {
    tape->backward();
  }
  loss += penalty();
  optimizer->step();
  return loss;
}

// Runs hooks.check before a batch once check_interval has passed since the call began or the
// check last ran (the check's own time, such as waiting for the GIL, does not count), and
// remembers whether it threw: fast_fit restores the best weights only for a stop asked for by a
// hook. One Pacer lives for a whole call, so short epochs of fast_fit still reach the interval.
class JITGraph::Pacer {
 public:
  explicit Pacer(const TrainingHooks& hooks)
      : hooks_(hooks), next_(Clock::now() + hooks.check_interval) {}

  void between_batches() {
    const bool halt = hooks_.halt && hooks_.halt->load(std::memory_order_relaxed) && hooks_.on_halt;
    if (!halt && (!hooks_.check || Clock::now() < next_)) return;
    try {
      if (halt) hooks_.on_halt();
      if (!hooks_.check || Clock::now() < next_) return;
      hooks_.check();
    } catch (...) {
      stopped = true;
      throw;
    }
    next_ = Clock::now() + hooks_.check_interval;
  }

  bool stopped = false;

 private:
  using Clock = std::chrono::steady_clock;
  const TrainingHooks& hooks_;
  Clock::time_point next_;
};

std::pair<float, std::uint32_t> JITGraph::run_fast_loop(DataLoader& loader, const char* who,
                                                        Pacer& pacer) {
  require_replayable(loader, who);
  float total = 0.0f;
  std::uint32_t batches = 0;
  while (loader.has_next_batch()) {
    pacer.between_batches();
    load_batch(loader);
    total += train_batch();
    ++batches;
  }
  return {total, batches};
}

// The mean loss over the rows left in the loader: each batch's loss (itself a mean over its
// rows) weighted by its row count, so the result does not depend on how the data is cut into
// batches. The penalty is added once: the parameters do not change during the pass.
float JITGraph::run_evaluate(DataLoader& loader, const char* who, Pacer& pacer) {
  require_replayable(loader, who);
  double weighted = 0.0;
  autograd::Index rows = 0;
  while (loader.has_next_batch()) {
    pacer.between_batches();
    load_batch(loader);
    if (FusedReplay* plan = fused()) {
      plan->forward();
    } else {
      tape->replay_forward();
    }
    const float loss = loss_fn->forward(*traced_output, *traced_target);
    const autograd::Index n = traced_input->data.rows();
    weighted += static_cast<double>(loss) * static_cast<double>(n);
    rows += n;
  }
  if (rows == 0) return 0.0f;  // callers refuse a loader without a batch beforehand
  return static_cast<float>(weighted / static_cast<double>(rows)) + penalty();
}

std::pair<float, std::uint32_t> JITGraph::fast_loop(DataLoader& loader, const TrainingHooks& hooks) {
  BusyGuard guard(*this);
  Pacer pacer(hooks);
  return run_fast_loop(loader, "fast_loop", pacer);
}

float JITGraph::evaluate(DataLoader& loader, const TrainingHooks& hooks) {
  BusyGuard guard(*this);
  if (!loader.has_next_batch()) {
    // An empty loader is refused, not reported as a loss of 0; a used-up one is evaluated
    // over its next epoch, as a second evaluate of the same validation loader means.
    if (!delivers_after_reset(loader)) {
      throw std::invalid_argument(no_batch("evaluate", "the loader", loader) +
                                  "; there is nothing to evaluate");
    }
    require_replayable(loader, "evaluate", true);
    loader.reset();
  }
  Pacer pacer(hooks);
  return run_evaluate(loader, "evaluate", pacer);
}

template <class Update>
void JITGraph::update_history(Update update) {
  std::lock_guard<std::mutex> lock(history_mutex_);
  update(*history_);
  snapshot_.reset();
}

std::shared_ptr<const History> JITGraph::history() const {
  std::lock_guard<std::mutex> lock(history_mutex_);
  if (history_ && !snapshot_) snapshot_ = std::make_shared<const History>(*history_);
  return snapshot_;
}

History JITGraph::fast_fit(DataLoader& loader, DataLoader* val_loader, int epochs, float tol,
                           int n_iter_no_change, bool verbose, const TrainingHooks& hooks) {
  BusyGuard guard(*this);
  if (epochs > 0) {
    // Every loader is checked before the first batch, so that a mismatch is reported before any
    // parameter changes, not after a whole epoch of training (nor as a run in the history).
    require_replayable(loader, "fast_fit", true);
    if (val_loader) {
      require_replayable(*val_loader, "fast_fit", true);
      // Its loss would be 0 every epoch, and early stopping would keep epoch 0's weights.
      if (!delivers_after_reset(*val_loader)) {
        throw std::invalid_argument(no_batch("fast_fit", "the validation loader", *val_loader) +
                                    "; pass val_dataloader=None to monitor the training loss");
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(history_mutex_);
    history_.emplace();
    snapshot_.reset();
  }
  if (epochs <= 0) return *history();
  float best_loss = std::numeric_limits<float>::infinity();
  int epochs_without_improvement = 0;
  std::vector<autograd::Matrix> best_weights;
  const auto restore_best = [&] {
    for (std::size_t i = 0; i < best_weights.size(); ++i) autograd::assign(params[i]->data, best_weights[i]);
  };
  Pacer pacer(hooks);
  bool callback_threw = false;

  try {
    for (int epoch = 0; epoch < epochs; ++epoch) {
      pacer.between_batches();  // an empty training loader still answers the check
      loader.reset();
      const auto [total, batches] = run_fast_loop(loader, "fast_fit", pacer);
      const float train_loss = total / static_cast<float>(std::max<std::uint32_t>(batches, 1));
      float monitored = train_loss;
      float val_loss = 0.0f;
      if (val_loader) {
        val_loader->reset();
        val_loss = run_evaluate(*val_loader, "fast_fit", pacer);
        monitored = val_loss;
      }
      if (verbose && (epochs <= 19 || epoch % (epochs / 10) == 0 || epoch == epochs - 1)) {
        std::cout << "Epoch " << epoch << " | Train Loss: " << static_cast<double>(train_loss);
        if (val_loader) std::cout << " | Val Loss: " << static_cast<double>(val_loss);
        std::cout << '\n' << std::flush;
      }
      // NaN on either side compares false: never an improvement.
      const bool improved = best_loss - monitored > tol;
      bool stop = false;
      if (improved) {
        best_weights.resize(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) autograd::assign(best_weights[i], params[i]->data);
        epochs_without_improvement = 0;
        best_loss = monitored;
      } else {
        stop = ++epochs_without_improvement >= n_iter_no_change;
      }
      update_history([&](History& h) {
        h.epochs.push_back(epoch);
        h.train_loss.push_back(train_loss);
        if (val_loader) h.val_loss.push_back(val_loss);
        if (improved) {
          h.best_epoch = epoch;
          h.best_loss = monitored;
        }
        h.stopped_early = stop;
      });
      if (hooks.on_epoch) {
        bool go_on = true;
        try {
          go_on = hooks.on_epoch(epoch, train_loss,
                                 val_loader ? std::optional<float>(val_loss) : std::nullopt);
        } catch (...) {
          callback_threw = true;
          throw;
        }
        if (!go_on && !stop) {
          stop = true;
          update_history([](History& h) { h.stopped_early = true; });
        }
      }
      if (stop) {
        if (verbose) {
          std::cout << "Early stopping triggered at epoch " << epoch << ". Restoring best weights.\n"
                    << std::flush;
        }
        break;
      }
    }
  } catch (...) {
    // A stop asked for by a hook (Ctrl-C, the callback), or by an exception the hooks call one
    // (Ctrl-C raised inside a Python op), keeps the best weights so far; any other error leaves
    // the weights of the last update, as it always has.
    if (pacer.stopped || callback_threw || (hooks.is_stop_request && hooks.is_stop_request())) {
      restore_best();
    }
    update_history([](History& h) { h.interrupted = true; });
    throw;
  }
  restore_best();
  return *history();
}

}  // namespace velkor::core
