// SoftmaxCrossEntropyLoss: row-wise softmax over logits and cross-entropy against target rows,
// in the stable form that shifts each row by its maximum. The model ends in a plain dense layer.
#pragma once

#include "core/loss.h"

namespace velkor::core {

// P: N x C logits, T: N x C class weights per sample (one-hot rows or probabilities).
// loss = -sum(T .* log_softmax(P)) / N, gradient (softmax(P) - T) / N, exact when T's rows sum
// to 1. The predictions' gradient matrix is the working buffer: afterwards it is N x C, and
// holds no meaningful gradient when the predictions do not require one.
class SoftmaxCrossEntropyLoss : public Loss {
 public:
  float forward(autograd::Tensor& predictions, const autograd::Tensor& targets) override;
};

}  // namespace velkor::core
