// Loss: the interface of a batch objective. One call returns the batch loss and assigns its
// gradient to the predictions, which is what starts the backward pass; there is no seeding step.
#pragma once

#include "autograd/tensor.h"

namespace velkor::core {

class Loss {
 public:
  virtual ~Loss() = default;
  // Returns the loss of the batch. When predictions.requires_grad, overwrites predictions.grad
  // with the gradient of that loss (assigned, not accumulated). Targets are only read. Throws
  // std::runtime_error naming both shapes when they differ.
  virtual float forward(autograd::Tensor& predictions, const autograd::Tensor& targets) = 0;
};

}  // namespace velkor::core
