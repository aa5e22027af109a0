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
  // Checks a whole target matrix (a loader's, rows in the caller's order) against predictions
  // of `prediction_cols` columns before training, so that a bad target is reported by its row
  // in the data rather than in a shuffled batch. Throws std::runtime_error; the default accepts
  // everything (forward checks shapes batch by batch).
  virtual void check_targets(const Eigen::Ref<const autograd::Matrix>& targets,
                             autograd::Index prediction_cols) const {
    (void)targets;
    (void)prediction_cols;
  }
  // forward on a batch of targets that check_targets has accepted as part of the whole matrix
  // (the replay of a pass calls it for every batch): a loss may skip the per-element target
  // checks of forward here, never the shape checks. The default is forward.
  virtual float forward_checked_targets(autograd::Tensor& predictions,
                                        const autograd::Tensor& targets) {
    return forward(predictions, targets);
  }
  // How the "accuracy" metric reads predictions under this loss: false, the row's largest
  // prediction names its class (one column per class); true, every output is one logit of a
  // binary decision, right when it is on the target's side of 0.
  virtual bool accuracy_by_sign() const { return false; }
};

}  // namespace velkor::core
