// EarlyStopping: fast_fit's watch over the monitored value. It keeps the best value so far, the
// epochs since, and a copy of the parameter values it was reached with, which restore() puts
// back. Gradients and optimizer state are not part of the copy.
#pragma once

#include <vector>

#include "autograd/tensor.h"

namespace velkor::core {

class EarlyStopping {
 public:
  // `maximise` for accuracy; `tol` is the least improvement that counts, in the value's units;
  // a patience of 0 or less acts as 1.
  EarlyStopping(bool maximise, float tol, int patience);

  // One finished epoch: `value` is what is monitored, `losses_finite` whether every loss the
  // epoch reported (training, and validation when there is one) is finite. True when the epoch
  // beats the best by more than tol, and then the parameters are copied. An epoch with a value
  // or a loss that is not finite never improves: a diverged run can predict the majority class
  // and score a fine accuracy with NaN weights. A NaN compares false anyway.
  bool improves(float value, bool losses_finite, const std::vector<autograd::Tensor*>& params);
  // After an epoch that did not improve: whether the patience has run out.
  bool exhausted() const { return waited_ > 0 && waited_ >= patience_; }
  // Puts the best epoch's values back; nothing before the first improvement.
  void restore(const std::vector<autograd::Tensor*>& params) const;

  float best;  // -inf (maximising) or inf until the first improvement

 private:
  bool maximise_;
  float tol_;
  int patience_;
  int waited_ = 0;
  std::vector<autograd::Matrix> weights_;
};

}  // namespace velkor::core
