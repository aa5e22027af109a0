// ReLUOp forward and backward; the element loops are the shared kernels (kernels/kernels.h).
#include "autograd/ops/relu_op.h"

#include "autograd/ops/shape_checks.h"
#include "kernels/kernels.h"

namespace velkor::autograd::ops {

// X, Y: same shape. Y = 0 where X < 0, else X: 0, -0 and NaN pass through unchanged.
void ReLUOp::forward() {
  const Matrix& x = input->data;
  output->ensure_shape(x.rows(), x.cols());
  kernels::relu(x.data(), output->data.data(), x.size());
}

// In the forward pass this was Y = max(X, 0), so dX += dY where X > 0 (the mask is read from X;
// the derivative at 0 is taken as 0).
void ReLUOp::backward() {
  if (!input->requires_grad) return;
  const Matrix& x = input->data;
  require_shape(output->grad, x.rows(), x.cols(), "ReLUOp.backward", "output gradient");
  require_grad_shape(*input, "ReLUOp.backward", "input");
  kernels::relu_grad(x.data(), output->grad.data(), input->grad.data(), x.size(), false);
}

}  // namespace velkor::autograd::ops
