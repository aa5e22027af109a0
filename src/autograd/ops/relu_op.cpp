// ReLUOp forward and backward as single passes over contiguous storage.
#include "autograd/ops/relu_op.h"

#include "autograd/ops/shape_checks.h"

namespace velkor::autograd::ops {

// X, Y: same shape. Y = 0 where X < 0, else X: 0, -0 and NaN pass through unchanged.
void ReLUOp::forward() {
  const Matrix& x = input->data;
  output->ensure_shape(x.rows(), x.cols());
  const float* xs = x.data();
  float* ys = output->data.data();
  const Index n = x.size();
  for (Index k = 0; k < n; ++k) ys[k] = xs[k] < 0.0f ? 0.0f : xs[k];
}

// In the forward pass this was Y = max(X, 0), so dX += dY where X > 0 (the mask is read from X;
// the derivative at 0 is taken as 0).
void ReLUOp::backward() {
  if (!input->requires_grad) return;
  const Matrix& x = input->data;
  require_shape(output->grad, x.rows(), x.cols(), "ReLUOp.backward", "output gradient");
  require_grad_shape(*input, "ReLUOp.backward", "input");
  const float* xs = x.data();
  const float* gy = output->grad.data();
  float* gx = input->grad.data();
  const Index n = x.size();
  // Both loads happen unconditionally so that the select becomes a vector blend; a load inside
  // the branch keeps the loop scalar, with a mispredicted branch on every other element.
  for (Index k = 0; k < n; ++k) {
    const float g = gy[k];
    gx[k] += xs[k] > 0.0f ? g : 0.0f;
  }
}

}  // namespace velkor::autograd::ops
