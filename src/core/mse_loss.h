// MSELoss: squared error summed over the columns and averaged over the rows (samples).
#pragma once

#include "core/loss.h"

namespace velkor::core {

// P, T: N x C. loss = sum((P - T)^2) / N, gradient 2 (P - T) / N.
class MSELoss : public Loss {
 public:
  float forward(autograd::Tensor& predictions, const autograd::Tensor& targets) override;
};

}  // namespace velkor::core
