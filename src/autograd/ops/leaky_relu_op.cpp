// LeakyReLUOp forward and backward; the element loops are the shared kernels (kernels/kernels.h).
#include "autograd/ops/leaky_relu_op.h"

#include "autograd/ops/shape_checks.h"
#include "kernels/kernels.h"

namespace velkor::autograd::ops {

// X, Y: same shape. Y = alpha X where X <= 0 (so 0 gives 0), else X; NaN passes through.
void LeakyReLUOp::forward() {
  const Matrix& x = input->data;
  output->ensure_shape(x.rows(), x.cols());
  kernels::leaky_relu(x.data(), output->data.data(), x.size(), alpha);
}

// In the forward pass this was Y = X > 0 ? X : alpha X, so dX += dY where X > 0 and
// alpha dY elsewhere (the derivative at 0 is taken as alpha).
void LeakyReLUOp::backward() {
  if (!input->requires_grad) return;
  const Matrix& x = input->data;
  require_shape(output->grad, x.rows(), x.cols(), "LeakyReLUOp.backward", "output gradient");
  require_grad_shape(*input, "LeakyReLUOp.backward", "input");
  kernels::leaky_relu_grad(x.data(), output->grad.data(), input->grad.data(), x.size(), alpha,
                          false);
}

}  // namespace velkor::autograd::ops
