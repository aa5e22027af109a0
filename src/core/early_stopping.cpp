// EarlyStopping: the improvement rule, the snapshot and the restore.
#include "core/early_stopping.h"

#include <cmath>
#include <limits>

namespace velkor::core {

// Starting from the infinity on the losing side makes the first finite value an improvement for
// any finite tol.
EarlyStopping::EarlyStopping(bool maximise, float tol, int patience)
    : best(maximise ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity()),
      maximise_(maximise),
      tol_(tol),
      patience_(patience) {}

bool EarlyStopping::improves(float value, bool losses_finite,
                             const std::vector<autograd::Tensor*>& params) {
  // The gap is measured from the last accepted best, so small gains add up: minimising from 1.0
  // with tol 0.1, 0.95 is refused but a later 0.85 passes.
  const bool improved = losses_finite && std::isfinite(value) &&
                        (maximise_ ? value - best > tol_ : best - value > tol_);
  if (improved) {
    weights_.resize(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) autograd::assign(weights_[i], params[i]->data);
    best = value;
    waited_ = 0;
  } else {
    ++waited_;
  }
  return improved;
}

void EarlyStopping::restore(const std::vector<autograd::Tensor*>& params) const {
  // Copies are matched by position, so params must list the same tensors in the order improves()
  // saw.
  for (std::size_t i = 0; i < weights_.size(); ++i) autograd::assign(params[i]->data, weights_[i]);
}

}  // namespace velkor::core
