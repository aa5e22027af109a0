// SoftmaxCrossEntropyLoss: row-wise softmax over logits and cross-entropy against target rows,
// in the stable form that shifts each row by its maximum. The model ends in a plain dense layer.
#pragma once

#include "core/loss.h"

namespace velkor::core {

// P: N x C logits, T: N x C class weights per sample (one-hot rows or probabilities), or, for
// C >= 2, N x 1 class indices (integers in [0, C)), which give exactly the loss and gradient of
// the matching one-hot rows. loss = -sum(T .* log_softmax(P)) / N, gradient
// (softmax(P) - T) / N, exact when T's rows sum to 1. The predictions' gradient matrix is the
// working buffer: afterwards it is N x C, and holds no meaningful gradient when the
// predictions do not require one. Throws std::runtime_error, before touching the gradient, on
// other target shapes, on an index that is not an integer in [0, C), and, for C = 1, on any
// target other than 1 (the loss would be 0 whatever the model does).
class SoftmaxCrossEntropyLoss : public Loss {
 public:
  float forward(autograd::Tensor& predictions, const autograd::Tensor& targets) override;
  void check_targets(const Eigen::Ref<const autograd::Matrix>& targets,
                     autograd::Index prediction_cols) const override;

 private:
  static void check_class_indices(const Eigen::Ref<const autograd::Matrix>& t,
                                  autograd::Index classes);
  static void check_single_class(const Eigen::Ref<const autograd::Matrix>& t);
};

}  // namespace velkor::core
