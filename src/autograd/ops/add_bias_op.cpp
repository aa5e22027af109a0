// AddBiasOp forward and backward; the element loops are the shared kernels (kernels/kernels.h).
#include "autograd/ops/add_bias_op.h"

#include "autograd/ops/shape_checks.h"
#include "kernels/kernels.h"

namespace velkor::autograd::ops {

// X: batch x n, b: 1 x n, Y: batch x n.
void AddBiasOp::forward() {
  const Matrix& x = input->data;
  require_shape(bias->data, 1, x.cols(), "AddBiasOp.forward", "bias");
  output->ensure_shape(x.rows(), x.cols());
  kernels::add_bias(x.data(), bias->data.data(), output->data.data(), x.rows(), x.cols());
}

void AddBiasOp::backward() {
  AddEverything add;
  backward_into(add);
}

// In the forward pass this was Y(i, j) = X(i, j) + b(j), so dX (= or +=) dY and
// db(j) (= or +=) sum_i dY(i, j).
void AddBiasOp::backward_into(GradientWrites& writes) {
  const bool to_input = input->requires_grad;
  const bool to_bias = bias->requires_grad;
  if (!to_input && !to_bias) return;
  const Index rows = input->data.rows();
  const Index cols = input->data.cols();
  const Matrix& g = writes.output_grad(*output);
  require_shape(g, rows, cols, "AddBiasOp.backward", "output gradient");
  if (to_input && writes.wanted(input)) {
    require_grad_shape(*input, "AddBiasOp.backward", "input");
    kernels::copy_or_add(g.data(), input->grad.data(), rows * cols, writes.assign(input));
  }
  if (to_bias) {
    require_shape(bias->data, 1, cols, "AddBiasOp.backward", "bias");
    require_grad_shape(*bias, "AddBiasOp.backward", "bias");
    kernels::column_sums(g.data(), bias->grad.data(), rows, cols, writes.assign(bias));
  }
}

OpInfo AddBiasOp::info() const { return OpInfo::of(OpInfo::Role::add_bias, input, bias, output); }

}  // namespace velkor::autograd::ops
