// Optimizer: the parameter list, the per-parameter state, the checks before a step and the step
// loop every rule shares.
#include "core/optimizer.h"

#include <mutex>
#include <string>
#include <utility>

#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Matrix;
using autograd::Tensor;

namespace {

bool same_shape(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols();
}

}  // namespace

std::unique_lock<std::mutex> Optimizer::lock_state() const {
  std::unique_lock<std::mutex> lock(state_mutex_, std::defer_lock);
  // A child made by fork() while another thread of the parent was in a step has the lock held
  // by a thread that does not exist there.
  if (kernels::in_forked_child()) {
    if (!lock.try_lock()) {
      throw std::runtime_error(std::string(who_) +
                               ": the process was forked while another thread was in a step of "
                               "this optimizer; its state is unusable in this process");
    }
    return lock;
  }
  lock.lock();
  return lock;
}

void Optimizer::set_parameters(const std::vector<Tensor*>& parameters) {
  std::vector<Matrix> fresh;  // built aside first
  fresh.reserve(parameters.size() * static_cast<std::size_t>(state_count_));
  for (const Tensor* p : parameters) {
    for (int s = 0; s < state_count_; ++s) {
      fresh.push_back(Matrix::Zero(p->data.rows(), p->data.cols()));
    }
  }
  const std::unique_lock<std::mutex> lock = lock_state();
  params = parameters;
  state = std::move(fresh);
  step_count = 0;
}

Optimizer::Snapshot Optimizer::snapshot() const {
  const std::unique_lock<std::mutex> lock = lock_state();
  return {step_count, state};
}

void Optimizer::restore(Snapshot from, const std::string& who) {
  const std::unique_lock<std::mutex> lock = lock_state();
  if (from.state.size() != state.size()) {
    throw std::invalid_argument(who + ": " + std::to_string(from.state.size()) +
                                " state matrices given, the optimizer has " +
                                std::to_string(state.size()));
  }
  if (from.step_count < 0) {
    throw std::invalid_argument(who + ": step must be 0 or more, got " +
                                std::to_string(from.step_count));
  }
  for (std::size_t i = 0; i < state.size(); ++i) {
    if (!same_shape(from.state[i], state[i])) {
      throw std::invalid_argument(who + ": state matrix " + std::to_string(i) + " is " +
                                  autograd::shape_text(from.state[i]) + " but must be " +
                                  autograd::shape_text(state[i]));
    }
  }
  state = std::move(from.state);
  step_count = from.step_count;
}

void Optimizer::step() {
  // Built only for a message: a step allocates nothing.
  const auto step_name = [this] { return std::string(who_) + ".step"; };
  const auto count = static_cast<std::size_t>(state_count_);
  const std::unique_lock<std::mutex> lock = lock_state();
  // The state was sized at set_parameters; Python can since have replaced a parameter's value
  // or gradient with one of another shape, and the passes below would overrun.
  if (state.size() != params.size() * count) {
    throw std::runtime_error(step_name() + ": " + std::to_string(params.size()) +
                             " parameters but state for " + std::to_string(state.size() / count) +
                             "; set_parameters was not called with this list");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Tensor& p = *params[i];
    if (!p.requires_grad) continue;
    for (std::size_t s = 0; s < count; ++s) {
      if (p.data.size() != 0 && !same_shape(state[i * count + s], p.data)) {
        throw std::runtime_error(step_name() + ": parameter " + std::to_string(i) + " is " +
                                 autograd::shape_text(p.data) + " but was " +
                                 autograd::shape_text(state[i * count + s]) + " at set_parameters");
      }
    }
    if (!autograd::grad_fits(p)) {
      throw std::runtime_error(step_name() + ": parameter " + std::to_string(i) + " " +
                               autograd::grad_mismatch_text(p));
    }
  }
  ++step_count;
  begin_step();
  for (std::size_t i = 0; i < params.size(); ++i) {
    Tensor& p = *params[i];
    if (!p.requires_grad || p.data.size() == 0) continue;
    update(p, count ? &state[i * count] : nullptr);
  }
}

}  // namespace velkor::core
