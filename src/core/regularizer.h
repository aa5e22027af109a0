// Regularizer: the interface of a penalty on parameter values. It works beside the tape, not
// through it: the training loop hands it the parameter list after the backward pass.
#pragma once

#include <vector>

#include "autograd/tensor.h"

namespace velkor::core {

class Regularizer {
 public:
  virtual ~Regularizer() = default;
  // Adds the penalty's gradient onto the gradients of the parameters that require one and
  // returns the penalty. Keeps no reference to the list.
  virtual float apply(const std::vector<autograd::Tensor*>& parameters) = 0;
};

}  // namespace velkor::core
