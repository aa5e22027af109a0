// LeakyReLUOp forward and backward as single passes over contiguous storage.
#include "autograd/ops/leaky_relu_op.h"

#include "autograd/ops/shape_checks.h"

namespace velkor::autograd::ops {

// X, Y: same shape. Y = alpha X where X <= 0 (so 0 gives 0), else X; NaN passes through.
void LeakyReLUOp::forward() {
  const Matrix& x = input->data;
  output->ensure_shape(x.rows(), x.cols());
  const float* xs = x.data();
  float* ys = output->data.data();
  const float a = alpha;
  const Index n = x.size();
  for (Index k = 0; k < n; ++k) ys[k] = xs[k] <= 0.0f ? a * xs[k] : xs[k];
}

// In the forward pass this was Y = X > 0 ? X : alpha X, so dX += dY where X > 0 and
// alpha dY elsewhere (the derivative at 0 is taken as alpha).
void LeakyReLUOp::backward() {
  if (!input->requires_grad) return;
  const Matrix& x = input->data;
  require_shape(output->grad, x.rows(), x.cols(), "LeakyReLUOp.backward", "output gradient");
  require_grad_shape(*input, "LeakyReLUOp.backward", "input");
  const float* xs = x.data();
  const float* gy = output->grad.data();
  float* gx = input->grad.data();
  const float a = alpha;
  const Index n = x.size();
  for (Index k = 0; k < n; ++k) gx[k] += xs[k] > 0.0f ? gy[k] : a * gy[k];
}

}  // namespace velkor::autograd::ops
