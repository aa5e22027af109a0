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

 protected:
  // Gives the gradient matrix `m` the shape rows x cols, keeping its storage when the element
  // count is unchanged. Eigen's resize frees the old buffer before allocating the new one, so
  // an allocation failure there would leave `m` pointing at freed memory; here the new buffer
  // is allocated first and `m` is intact if that throws.
  static void reshape(autograd::Matrix& m, autograd::Index rows, autograd::Index cols) {
    if (m.rows() == rows && m.cols() == cols) return;
    if (m.size() == rows * cols) {
      m.resize(rows, cols);
      return;
    }
    autograd::Matrix fresh(rows, cols);
    m.swap(fresh);
  }
};

}  // namespace velkor::core
