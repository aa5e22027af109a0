// Optimizer: the interface of an update rule. It is handed the model's parameter tensors once
// per trace and then updates them in place from their gradients, once per batch.
#pragma once

#include <atomic>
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

  // Throws std::invalid_argument for a learning rate that is NaN or infinite (zero leaves the
  // weights unchanged, a negative rate moves along the gradient). `who` names the class.
  Optimizer(double learning_rate, const std::string& who)
      : learning_rate(checked_learning_rate(learning_rate, who)) {}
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

  // Replaces the parameter list with a copy of `parameters`.
  virtual void set_parameters(const std::vector<autograd::Tensor*>& parameters) {
    params = parameters;
  }

  // Applies one update to every listed parameter that requires gradients; gradients are left
  // as they are.
  virtual void step() = 0;

  // Zeroes the gradients of the listed parameters that require them, keeping their shapes.
  void zero_grad() {
    for (autograd::Tensor* p : params) p->zero_grad();
  }

 protected:
  // Throws std::runtime_error unless every parameter that requires gradients has a gradient of
  // its value's shape: Python can assign a gradient of another shape, and an update would then
  // read or write past its end. `who` names the caller in the message.
  void require_gradient_shapes(const char* who) const {
    for (std::size_t i = 0; i < params.size(); ++i) {
      const autograd::Tensor& p = *params[i];
      if (!p.requires_grad) continue;
      if (p.grad.rows() != p.data.rows() || p.grad.cols() != p.data.cols()) {
        throw std::runtime_error(std::string(who) + ": parameter " + std::to_string(i) +
                                 " gradient is " + autograd::shape_text(p.grad) +
                                 " but its value is " + autograd::shape_text(p.data));
      }
    }
  }
};

}  // namespace velkor::core
