// JITGraph: tracing, the replay of one batch, training and evaluation loops, and multi-epoch
// training with early stopping and its log.
#include "core/jit_graph.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/early_stopping.h"
#include "core/finite_values.h"
#include "kernels/kernels.h"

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
  return trace(loader, true);
}

float JITGraph::trace(DataLoader& loader, bool update) {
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
  if (update) optimizer->step();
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

// One batch already in the traced input: forward, the loss (and its gradient), the metrics,
// and with `train` backward, the penalty and the update. Returns the loss, with the penalty
// when training.
float JITGraph::run_batch(BatchMode mode, MetricSums* metrics) {
  const bool train = mode != BatchMode::evaluate;
  // The fused plan zeroes nothing up front: the first contribution to each gradient assigns it.
  FusedReplay* plan = fused();
  if (plan) {
    plan->forward();
  } else {
    if (train) {
      optimizer->zero_grad();
      tape->zero_grad();
    }
    tape->replay_forward();
  }
  float loss = loss_fn->forward(*traced_output, *traced_target);
  if (metrics) metrics->add_batch(traced_output->data, traced_target->data, loss);
  if (!train) return loss;
  if (plan) {
    plan->backward();
  } else {
    tape->backward();
  }
  if (mode == BatchMode::gradient) return loss;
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

JITGraph::Pass JITGraph::run_pass(DataLoader& loader, const char* who, Pacer& pacer, bool train,
                                  MetricSums* metrics) {
  require_replayable(loader, who);
  Pass pass;
  while (loader.has_next_batch()) {
    pacer.between_batches();
    load_batch(loader);
    const float loss = run_batch(train ? BatchMode::train : BatchMode::evaluate, metrics);
    const autograd::Index n = traced_input->data.rows();
    pass.total += loss;
    ++pass.batches;
    pass.row_weighted += static_cast<double>(loss) * static_cast<double>(n);
    pass.rows += n;
  }
  return pass;
}

// The mean loss over a pass's rows: each batch's loss (itself a mean over its rows) weighted by
// its row count, so the result does not depend on how the data is cut into batches. The
// penalty is added once: the parameters do not change during an evaluation.
float JITGraph::mean_per_row(const Pass& pass) {
  if (pass.rows == 0) return 0.0f;  // callers refuse a loader without a batch beforehand
  return static_cast<float>(pass.row_weighted / static_cast<double>(pass.rows)) + penalty();
}

std::pair<float, std::uint32_t> JITGraph::fast_loop(DataLoader& loader, const TrainingHooks& hooks) {
  BusyGuard guard(*this);
  Pacer pacer(hooks);
  const Pass pass = run_pass(loader, "fast_loop", pacer, true, nullptr);
  return {pass.total, pass.batches};
}

float JITGraph::evaluate(DataLoader& loader, const TrainingHooks& hooks) {
  return evaluate(loader, MetricSet(), hooks).loss;
}

Evaluation JITGraph::evaluate(DataLoader& loader, const MetricSet& asked,
                              const TrainingHooks& hooks) {
  BusyGuard guard(*this);
  MetricSet metrics = asked;
  metrics.accuracy_by_sign = loss_fn->accuracy_by_sign();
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
  if (tape) metrics.require_measurable(traced_output->data.cols(), "JITGraph.evaluate");
  Pacer pacer(hooks);
  MetricSums sums(metrics);
  Evaluation result;
  result.loss =
      mean_per_row(run_pass(loader, "evaluate", pacer, false, metrics.empty() ? nullptr : &sums));
  for (std::size_t i = 0; i < metrics.size(); ++i) result.metrics[i] = sums.mean(i);
  return result;
}

LossAndGradient JITGraph::loss_and_gradient(DataLoader& loader, const TrainingHooks& hooks) {
  BusyGuard guard(*this);
  const char* who = "loss_and_gradient";
  if (!delivers_after_reset(loader)) {
    throw std::invalid_argument(no_batch(who, "the loader", loader) +
                                "; there is nothing to differentiate");
  }
  loader.reset();
  if (!tape) {
    trace(loader, false);
    loader.reset();
  }
  require_replayable(loader, who);
  Pacer pacer(hooks);
  // sum over batches of rows x the batch's gradient (the gradient of its mean loss), then
  // divided by all rows: the gradient of the mean over every row.
  std::vector<autograd::Matrix> sums(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    sums[i] = autograd::Matrix::Zero(params[i]->data.rows(), params[i]->data.cols());
  }
  Pass pass;
  while (loader.has_next_batch()) {
    pacer.between_batches();
    load_batch(loader);
    const float loss = run_batch(BatchMode::gradient, nullptr);
    const autograd::Index n = traced_input->data.rows();
    for (std::size_t i = 0; i < params.size(); ++i) {
      const autograd::Tensor& p = *params[i];
      if (!p.requires_grad) continue;
      if (p.grad.size() != sums[i].size()) {
        throw std::runtime_error("JITGraph.loss_and_gradient: parameter " + std::to_string(i) +
                                 " gradient is " + autograd::shape_text(p.grad) +
                                 " but its value is " + autograd::shape_text(sums[i]));
      }
      kernels::add_scaled(sums[i].data(), p.grad.data(), static_cast<float>(n), p.grad.size());
    }
    ++pass.batches;
    pass.total += loss;
    pass.row_weighted += static_cast<double>(loss) * static_cast<double>(n);
    pass.rows += n;
  }
  const float scale = 1.0f / static_cast<float>(pass.rows);
  for (std::size_t i = 0; i < params.size(); ++i) {
    autograd::Tensor& p = *params[i];
    if (!p.requires_grad) continue;
    p.grad = sums[i] * scale;
  }
  LossAndGradient result;
  result.loss = mean_per_row(pass);  // adds the penalty's gradient too
  std::vector<autograd::Tensor*> listed = model->parameters();
  result.gradients.reserve(listed.size());
  for (const autograd::Tensor* p : listed) {
    if (p->requires_grad && p->grad.rows() == p->data.rows() && p->grad.cols() == p->data.cols()) {
      result.gradients.push_back(p->grad);
    } else {
      result.gradients.push_back(autograd::Matrix::Zero(p->data.rows(), p->data.cols()));
    }
  }
  return result;
}

template <class Update>
void JITGraph::update_history(Update update) {
  std::lock_guard<std::mutex> lock(history_mutex_);
  update(*history_);
  snapshot_.reset();
}

float JITGraph::checked_tol(double value, const std::string& who) {
  return finite_setting(value, who, "tol");
}

std::shared_ptr<const History> JITGraph::history() const {
  std::lock_guard<std::mutex> lock(history_mutex_);
  if (history_ && !snapshot_) snapshot_ = std::make_shared<const History>(*history_);
  return snapshot_;
}

namespace {

// What early stopping watches: one number of each epoch, and which way is better.
struct Monitor {
  std::string name;       // as the History shows it
  bool validation = false;  // from the validation pass, else from training
  std::size_t metric = MetricSet::kMax;  // the metric's place in the set; kMax: the loss
  bool maximise = false;

  float value(float train_loss, const std::optional<float>& val_loss, const MetricSums& train,
              const MetricSums& val) const {
    if (metric == MetricSet::kMax) return validation ? *val_loss : train_loss;
    return validation ? val.mean(metric) : train.mean(metric);
  }
};

Monitor parse_monitor(const std::string& name, const MetricSet& metrics, bool has_validation) {
  const char* who = "JITGraph.fast_fit";
  // Without a validation loader the default watches the training loss, as it always has.
  if (name == "val_loss") return {has_validation ? "val_loss" : "train_loss", has_validation};
  if (name == "train_loss") return {name, false};
  std::string valid = "\"val_loss\", \"train_loss\"";
  for (const char* prefix : {"train_", "val_"}) {
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      const std::string candidate = prefix + std::string(metric_name(metrics[i]));
      valid += ", \"" + candidate + "\"";
      if (candidate != name) continue;
      const bool validation = prefix[0] == 'v';
      if (validation && !has_validation) {
        throw std::invalid_argument(std::string(who) + ": monitor \"" + name +
                                    "\" needs a validation loader (val_dataloader)");
      }
      return {name, validation, i, metrics[i] == Metric::accuracy};
    }
  }
  // "val_mae" while "mae" is not measured: say what to add.
  const std::size_t cut = name.find('_');
  const std::string metric = cut == std::string::npos ? name : name.substr(cut + 1);
  const std::string hint = metric_named(metric)
                               ? "; add \"" + metric + "\" to the metrics to monitor it"
                               : " (a metric can be monitored once it is among the metrics)";
  throw std::invalid_argument(std::string(who) + ": monitor \"" + name + "\" is not one of " +
                              valid + hint);
}

// One line of the log, built in place: numbers as printf's %g and %d write them in the "C"
// locale (std::to_chars), whatever locale the process has set; no allocation.
class LogLine {
 public:
  LogLine& operator<<(const char* text) {
    while (*text != '\0' && size_ < sizeof text_) text_[size_++] = *text++;
    return *this;
  }
  LogLine& operator<<(int value) { return put(std::to_chars(end(), limit(), value)); }
  LogLine& operator<<(double value) {
    return put(std::to_chars(end(), limit(), value, std::chars_format::general, 6));
  }
  const char* data() const { return text_; }
  std::size_t size() const { return size_; }

 private:
  char* end() { return text_ + size_; }
  char* limit() { return text_ + sizeof text_; }
  LogLine& put(std::to_chars_result result) {
    if (result.ec == std::errc()) size_ = static_cast<std::size_t>(result.ptr - text_);
    return *this;
  }

  char text_[160];
  std::size_t size_ = 0;
};

// The progress log on standard output, printed as it goes (with the GIL released, so not
// through Python's sys.stdout). Each line is built first and written with one write, after
// hooks.before_output, so that it lands whole and after the output the caller flushed.
class EpochLog {
 public:
  EpochLog(bool verbose, int epochs, const TrainingHooks& hooks)
      : verbose_(verbose), epochs_(epochs), hooks_(hooks) {}

  void progress(int epoch, float train_loss, const std::optional<float>& val_loss) const {
    if (!shows(epoch)) return;
    LogLine line;
    line << "Epoch " << epoch << " | Train Loss: " << static_cast<double>(train_loss);
    if (val_loss) line << " | Val Loss: " << static_cast<double>(*val_loss);
    write(line << "\n");
  }
  void early_stop(int epoch) const {
    if (!verbose_) return;
    LogLine line;
    write(line << "Early stopping triggered at epoch " << epoch << ". Restoring best weights.\n");
  }

 private:
  // Every epoch of a run of up to 19; in a longer one every (epochs / 10)-th and the last, so
  // that a run of any length prints about 11 lines.
  bool shows(int epoch) const {
    return verbose_ && (epochs_ <= 19 || epoch % (epochs_ / 10) == 0 || epoch == epochs_ - 1);
  }
  void write(const LogLine& line) const {
    if (hooks_.before_output) hooks_.before_output();
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
  }

  bool verbose_;
  int epochs_;
  const TrainingHooks& hooks_;
};

// The callback's verdict on an epoch: true to stop. Marks `threw` when it raises.
bool callback_stops(const TrainingHooks& hooks, int epoch, float train_loss,
                    const std::optional<float>& val_loss, bool& threw) {
  if (!hooks.on_epoch) return false;
  try {
    return !hooks.on_epoch(epoch, train_loss, val_loss);
  } catch (...) {
    threw = true;
    throw;
  }
}

// A run's History before its first epoch: what it watches, and an empty series per metric,
// every "train_<metric>" and then every "val_<metric>".
History new_history(const MetricSet& metrics, const Monitor& monitor, bool has_validation) {
  History h;
  h.monitor = monitor.name;
  if (monitor.maximise) h.best_loss = -std::numeric_limits<float>::infinity();
  for (const char* prefix : {"train_", "val_"}) {
    if (prefix[0] == 'v' && !has_validation) break;
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      h.metrics.push_back({prefix + std::string(metric_name(metrics[i])), {}});
    }
  }
  return h;
}

// One finished epoch's numbers, in new_history's order.
void append_epoch(History& h, int epoch, float train_loss, const std::optional<float>& val_loss,
                  const MetricSums& train, const MetricSums& val) {
  h.epochs.push_back(epoch);
  h.train_loss.push_back(train_loss);
  if (val_loss) h.val_loss.push_back(*val_loss);
  std::size_t series = 0;
  for (const MetricSums* sums : {&train, &val}) {
    for (std::size_t i = 0; i < sums->set().size() && series < h.metrics.size(); ++i) {
      h.metrics[series++].values.push_back(sums->mean(i));
    }
  }
}

}  // namespace

// One epoch of training on every batch of the loader; its loss is the mean over the batches.
float JITGraph::train_epoch(DataLoader& loader, Pacer& pacer, MetricSums& metrics) {
  pacer.between_batches();  // an empty training loader still answers the check
  loader.reset();
  metrics.reset();
  const Pass pass =
      run_pass(loader, "fast_fit", pacer, true, metrics.set().empty() ? nullptr : &metrics);
  return pass.total / static_cast<float>(std::max<std::uint32_t>(pass.batches, 1));
}

// The validation pass of an epoch: the mean loss over the validation rows.
float JITGraph::validate_epoch(DataLoader& loader, Pacer& pacer, MetricSums& metrics) {
  loader.reset();
  metrics.reset();
  return mean_per_row(
      run_pass(loader, "fast_fit", pacer, false, metrics.set().empty() ? nullptr : &metrics));
}

History JITGraph::fast_fit(DataLoader& loader, DataLoader* val_loader, int epochs, float tol,
                           int n_iter_no_change, bool verbose, const TrainingHooks& hooks,
                           const FitOptions& options) {
  BusyGuard guard(*this);
  // Everything is checked before the first batch, so that a mistake is reported before any
  // parameter changes, not after a whole epoch of training (nor as a run in the history).
  checked_tol(tol, "JITGraph.fast_fit");
  MetricSet metrics(options.metrics, "JITGraph.fast_fit");
  metrics.accuracy_by_sign = loss_fn->accuracy_by_sign();
  const Monitor monitor = parse_monitor(options.monitor, metrics, val_loader != nullptr);
  if (epochs > 0) {
    require_replayable(loader, "fast_fit", true);
    // Every epoch would report a loss of 0 that no batch computed, and early stopping would
    // keep the weights as they are.
    if (!delivers_after_reset(loader)) {
      throw std::invalid_argument(no_batch("fast_fit", "the training loader", loader) +
                                  "; there is nothing to train on");
    }
    if (val_loader) {
      require_replayable(*val_loader, "fast_fit", true);
      // Its loss would be 0 every epoch, and early stopping would keep epoch 0's weights.
      if (!delivers_after_reset(*val_loader)) {
        throw std::invalid_argument(no_batch("fast_fit", "the validation loader", *val_loader) +
                                    "; pass val_dataloader=None to monitor the training loss");
      }
    }
    if (tape) metrics.require_measurable(traced_output->data.cols(), "JITGraph.fast_fit");
  }
  {
    std::lock_guard<std::mutex> lock(history_mutex_);
    history_ = new_history(metrics, monitor, val_loader != nullptr);
    snapshot_.reset();
  }
  if (epochs <= 0) return *history();
  EarlyStopping stopping(monitor.maximise, tol, n_iter_no_change);
  const EpochLog log(verbose, epochs, hooks);
  Pacer pacer(hooks);
  MetricSums train_metrics(metrics);
  MetricSums val_metrics(metrics);
  bool callback_threw = false;

  try {
    for (int epoch = 0; epoch < epochs; ++epoch) {
      const float train_loss = train_epoch(loader, pacer, train_metrics);
      std::optional<float> val_loss;
      if (val_loader) val_loss = validate_epoch(*val_loader, pacer, val_metrics);
      log.progress(epoch, train_loss, val_loss);
      // Early stopping, then the record, then the callback, which may read the record.
      const float watched = monitor.value(train_loss, val_loss, train_metrics, val_metrics);
      const bool losses_finite =
          std::isfinite(train_loss) && (!val_loss || std::isfinite(*val_loss));
      const bool improved = stopping.improves(watched, losses_finite, params);
      bool stop = !improved && stopping.exhausted();
      update_history([&](History& h) {
        append_epoch(h, epoch, train_loss, val_loss, train_metrics, val_metrics);
        if (improved) {
          h.best_epoch = epoch;
          h.best_loss = watched;
        }
        h.stopped_early = stop;
      });
      if (callback_stops(hooks, epoch, train_loss, val_loss, callback_threw) && !stop) {
        stop = true;
        update_history([](History& h) { h.stopped_early = true; });
      }
      if (stop) {
        log.early_stop(epoch);
        break;
      }
    }
  } catch (...) {
    // A stop asked for by a hook (Ctrl-C, the callback), or by an exception the hooks call one
    // (Ctrl-C raised inside a Python op), keeps the best weights so far; any other error leaves
    // the weights of the last update, as it always has.
    if (pacer.stopped || callback_threw || (hooks.is_stop_request && hooks.is_stop_request())) {
      stopping.restore(params);
    }
    update_history([](History& h) { h.interrupted = true; });
    throw;
  }
  stopping.restore(params);
  return *history();
}

}  // namespace velkor::core
