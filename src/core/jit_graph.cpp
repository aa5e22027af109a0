// JITGraph, the replay engine: tracing, the replay of one batch, and the passes over a loader
// that training, evaluation and fast_fit's epochs are made of. fast_fit's policy between epochs
// is in fit_policy.cpp.
#include "core/jit_graph.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "kernels/kernels.h"

namespace velkor::core {

namespace {

// Whether the loader delivers a batch in its next epoch, after a reset.
bool delivers_after_reset(const DataLoader& loader) {
  return loader.rows() > 0 &&
         (!loader.drop_last || loader.rows() >= static_cast<autograd::Index>(loader.batch_size));
}

}  // namespace

void JITGraph::require_batches(const DataLoader& loader, const char* who, const char* which,
                               const char* advice) {
  if (delivers_after_reset(loader)) return;
  throw std::invalid_argument(std::string("JITGraph.") + who + ": " + which +
                              " has no batch to deliver (" + std::to_string(loader.rows()) +
                              " rows, batch_size " + std::to_string(loader.batch_size) +
                              (loader.drop_last ? ", drop_last" : "") + ")" + advice);
}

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
    require_batches(loader, "trace_batch", "the loader", "; there is nothing to trace");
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
  const bool has_batch = after_reset ? delivers_after_reset(loader) : loader.has_next_batch();
  if (!has_batch) return;
  if (!tape) {
    throw std::runtime_error(std::string("JITGraph.") + who +
                             ": the graph has not been traced; call trace_batch first");
  }
  if (loader.feature_cols() != input_cols_ || loader.target_cols() != target_cols_) {
    throw std::runtime_error(std::string("JITGraph.") + who + ": the loader has " +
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
  float loss = loss_fn->forward_checked_targets(*traced_output, *traced_target);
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

JITGraph::Pass JITGraph::run_pass(DataLoader& loader, const char* who, Pacer& pacer, bool train,
                                  MetricSums* metrics) {
  // The targets are checked as a whole at every pass (the data may have changed since the last
  // one, even from a callback between epochs), so that the replay skips the check of each batch.
  require_replayable(loader, who);
  // A load that started since the last look is seen at this pass's first product, not up to a
  // reading period later (a whole short fit).
  kernels::recheck_load();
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

std::pair<float, std::uint32_t> JITGraph::fast_loop(DataLoader& loader,
                                                    const TrainingHooks& hooks) {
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
    require_batches(loader, "evaluate", "the loader", "; there is nothing to evaluate");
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
  require_batches(loader, who, "the loader", "; there is nothing to differentiate");
  loader.reset();
  if (!tape) {
    trace(loader, false);
    loader.reset();
  }
  require_replayable(loader, who);
  kernels::recheck_load();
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
    if (p->requires_grad && autograd::grad_fits(*p)) {
      result.gradients.push_back(p->grad);
    } else {
      result.gradients.push_back(autograd::Matrix::Zero(p->data.rows(), p->data.cols()));
    }
  }
  return result;
}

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

}  // namespace velkor::core
