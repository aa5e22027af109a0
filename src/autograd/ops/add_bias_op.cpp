// AddBiasOp forward and backward as row-by-row passes over contiguous storage.
#include "autograd/ops/add_bias_op.h"

#include "autograd/ops/shape_checks.h"

namespace velkor::autograd::ops {

// X: batch x n, b: 1 x n, Y: batch x n.
void AddBiasOp::forward() {
  const Matrix& x = input->data;
  require_shape(bias->data, 1, x.cols(), "AddBiasOp.forward", "bias");
  output->ensure_shape(x.rows(), x.cols());
  const Index rows = x.rows();
  const Index cols = x.cols();
  const float* b = bias->data.data();
  for (Index i = 0; i < rows; ++i) {
    const float* xi = x.data() + i * cols;
    float* yi = output->data.data() + i * cols;
    for (Index j = 0; j < cols; ++j) yi[j] = xi[j] + b[j];
  }
}

// In the forward pass this was Y(i, j) = X(i, j) + b(j), so dX += dY and db(j) += sum_i dY(i, j).
void AddBiasOp::backward() {
  const bool to_input = input->requires_grad;
  const bool to_bias = bias->requires_grad;
  if (!to_input && !to_bias) return;
  const Index rows = input->data.rows();
  const Index cols = input->data.cols();
  const Matrix& g = output->grad;
  require_shape(g, rows, cols, "AddBiasOp.backward", "output gradient");
  if (to_input) {
    require_grad_shape(*input, "AddBiasOp.backward", "input");
    float* gx = input->grad.data();
    const float* gy = g.data();
    const Index n = rows * cols;
    for (Index k = 0; k < n; ++k) gx[k] += gy[k];
  }
  if (to_bias) {
    require_shape(bias->data, 1, cols, "AddBiasOp.backward", "bias");
    require_grad_shape(*bias, "AddBiasOp.backward", "bias");
    float* gb = bias->grad.data();
    for (Index i = 0; i < rows; ++i) {
      const float* gi = g.data() + i * cols;
      for (Index j = 0; j < cols; ++j) gb[j] += gi[j];
    }
  }
}

}  // namespace velkor::autograd::ops
