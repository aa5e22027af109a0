// Optimizer: the interface of an update rule. It is handed the model's parameter tensors once
// per trace and then updates them in place from their gradients, once per batch. A rule says how
// many state matrices it keeps per parameter (momentum buffers, moments) and how it updates one
// parameter; the list, the state, the checks and the step count live here, once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/tensor.h"
#include "core/finite_values.h"

namespace velkor::core {

class Optimizer {
 public:
  // Non-owning: the layers own the tensors, and the training graph keeps the model alive while
  // it drives the optimizer. Stale after the model is gone, until the next set_parameters.
  std::vector<autograd::Tensor*> params;
  // Read once per step, so a new value applies from the next batch. Atomic because Python may
  // set it (a schedule) from another thread while a training call runs without the GIL.
  std::atomic<float> learning_rate;
  // state_count() matrices per parameter, parameter i's at [i * state_count(), ...): each has
  // the shape its parameter had at set_parameters (also for parameters that do not require
  // gradients) and starts at zero. Matched to `params` by position, not by tensor identity.
  std::vector<autograd::Matrix> state;
  std::int32_t step_count = 0;  // steps since the last set_parameters

  // Throws std::invalid_argument for a learning rate that is NaN or infinite (zero leaves the
  // weights unchanged, a negative rate moves along the gradient). `who` names the rule in
  // messages ("SGD").
  Optimizer(double learning_rate, int state_count, const char* who)
      : learning_rate(checked_learning_rate(learning_rate, who)),
        state_count_(state_count),
        who_(who) {}
  virtual ~Optimizer() = default;

  // The rule of the learning rate, applied at construction, by set_learning_rate and when an
  // optimizer is unpickled: any finite value.
  static float checked_learning_rate(double value, const std::string& who) {
    return finite_setting(value, who, "learning_rate");
  }
  // A new rate for the next step, checked by the same rule.
  void set_learning_rate(double value, const std::string& who) {
    learning_rate.store(checked_learning_rate(value, who), std::memory_order_relaxed);
  }

  int state_count() const { return state_count_; }
  // The name of state matrix s of each parameter ("exp_avg"), s < state_count().
  virtual const char* state_name(int s) const = 0;

  // The step count and state matrices, copied between two steps (a step or set_parameters
  // running in another thread is waited for).
  struct Snapshot {
    std::int32_t step_count = 0;
    std::vector<autograd::Matrix> state;
  };
  Snapshot snapshot() const;
  // Replaces the step count and the state with `from`, which must hold as many matrices as the
  // state, each of its shape: otherwise throws std::invalid_argument naming the first that
  // differs, before anything changes. Waits for a step running in another thread.
  void restore(Snapshot from, const std::string& who);

  // Stores a copy of `parameters` and restarts: zero state of each parameter's shape, step
  // count 0. Running out of memory leaves the optimizer as it was.
  void set_parameters(const std::vector<autograd::Tensor*>& parameters);

  // Applies one update to every listed parameter that requires gradients; gradients are left
  // as they are. Throws std::runtime_error, before changing anything (the count included), when
  // a parameter's gradient does not have its value's shape or, for a rule with state, its
  // value no longer has the shape it had at set_parameters.
  void step();

  // Zeroes the gradients of the listed parameters that require them, keeping their shapes.
  void zero_grad() {
    for (autograd::Tensor* p : params) p->zero_grad();
  }

 protected:
  // Once per step, before the updates, with step_count already counting this step.
  virtual void begin_step() {}
  // Updates one parameter (its value and gradient have the same shape, and its state matrices,
  // `state` to state + state_count(), that shape too).
  virtual void update(autograd::Tensor& p, autograd::Matrix* state) = 0;
  // For a rule whose settings decide its state count: once, in its constructor.
  void set_state_count(int count) { state_count_ = count; }

 private:
  // The state's lock; in a forked child, refused (std::runtime_error) where a thread of the
  // parent held it at the fork.
  std::unique_lock<std::mutex> lock_state() const;

  int state_count_;
  const char* who_;
  // Held by step, set_parameters, snapshot and restore: the state is read and replaced only
  // between steps. Uncontended while one thread trains.
  mutable std::mutex state_mutex_;
};

}  // namespace velkor::core
