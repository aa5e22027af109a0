// BinaryCrossEntropyLoss: one logistic sigmoid per output and the binary cross-entropy against
// 0/1 targets, computed from the logits in the form that cannot overflow. Binary and multi-label
// classification: the model ends in a plain dense layer with one output per label.
#pragma once

#include "core/loss.h"

namespace velkor::core {

// P: N x C logits, T: N x C targets in [0, 1] (0 or 1 for hard labels). loss = the mean over all
// N C elements of max(p, 0) - p t + log(1 + e^-|p|) (= -t log s(p) - (1 - t) log(1 - s(p))),
// gradient (s(p) - t) / (N C). Throws std::runtime_error, before touching the gradient, when
// the shapes differ or a target is outside [0, 1].
class BinaryCrossEntropyLoss : public Loss {
 public:
  float forward(autograd::Tensor& predictions, const autograd::Tensor& targets) override;
  void check_targets(const Eigen::Ref<const autograd::Matrix>& targets,
                     autograd::Index prediction_cols) const override;
  // forward without the range check (the shapes are still checked).
  float forward_checked_targets(autograd::Tensor& predictions,
                                const autograd::Tensor& targets) override;
  bool accuracy_by_sign() const override { return true; }
};

}  // namespace velkor::core
