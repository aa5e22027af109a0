// The fit policy: JITGraph::fast_fit's epochs around the replay engine's passes. What the run
// watches (the monitor), when it stops (early stopping, the callback), what it prints (the epoch
// log) and what it records (the History).
#include "core/fit_policy.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/early_stopping.h"
#include "core/finite_values.h"
#include "core/jit_graph.h"

namespace velkor::core {

float FitOptions::checked_tol(double value, const std::string& who) {
  return finite_setting(value, who, "tol");
}

std::shared_ptr<const History> JITGraph::history() const { return history_.snapshot(); }

namespace {

// What early stopping watches: one number of each epoch, and which way is better.
struct Monitor {
  std::string name;                      // as the History shows it
  bool validation = false;               // from the validation pass, else from training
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

History JITGraph::fast_fit(DataLoader& loader, DataLoader* val_loader, const FitOptions& options,
                           const TrainingHooks& hooks) {
  BusyGuard guard(*this);
  // Everything is checked before the first batch, so that a mistake is reported before any
  // parameter changes, not after a whole epoch of training (nor as a run in the history).
  const int epochs = options.epochs;
  FitOptions::checked_tol(options.tol, "JITGraph.fast_fit");
  MetricSet metrics(options.metrics, "JITGraph.fast_fit");
  metrics.accuracy_by_sign = loss_fn->accuracy_by_sign();
  const Monitor monitor = parse_monitor(options.monitor, metrics, val_loader != nullptr);
  if (epochs > 0) {
    require_replayable(loader, "fast_fit", true);
    // Every epoch would report a loss of 0 that no batch computed, and early stopping would
    // keep the weights as they are.
    require_batches(loader, "fast_fit", "the training loader", "; there is nothing to train on");
    if (val_loader) {
      require_replayable(*val_loader, "fast_fit", true);
      // Its loss would be 0 every epoch, and early stopping would keep epoch 0's weights.
      require_batches(*val_loader, "fast_fit", "the validation loader",
                      "; pass val_dataloader=None to monitor the training loss");
    }
    if (tape) metrics.require_measurable(traced_output->data.cols(), "JITGraph.fast_fit");
  }
  history_.start(new_history(metrics, monitor, val_loader != nullptr));
  if (epochs <= 0) return *history();
  EarlyStopping stopping(monitor.maximise, options.tol, options.n_iter_no_change);
  const EpochLog log(options.verbose, epochs, hooks);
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
      history_.update([&](History& h) {
        append_epoch(h, epoch, train_loss, val_loss, train_metrics, val_metrics);
        if (improved) {
          h.best_epoch = epoch;
          h.best_loss = watched;
        }
        h.stopped_early = stop;
      });
      if (callback_stops(hooks, epoch, train_loss, val_loss, callback_threw) && !stop) {
        stop = true;
        history_.update([](History& h) { h.stopped_early = true; });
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
    history_.update([](History& h) { h.interrupted = true; });
    throw;
  }
  stopping.restore(params);
  return *history();
}

}  // namespace velkor::core
