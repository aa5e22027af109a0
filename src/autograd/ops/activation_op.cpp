// ActivationOp forward and backward; the element loops are the shared kernels (kernels/kernels.h),
// one per kind of the list.
#include "autograd/ops/activation_op.h"

#include "autograd/ops/shape_checks.h"
#include "kernels/kernels.h"

namespace velkor::autograd::ops {

// X, Y: same shape.
void ActivationOp::forward() {
  const Matrix& x = input->data;
  output->ensure_shape(x.rows(), x.cols());
  kernels::activation(kind, x.data(), output->data.data(), x.size(), param);
}

void ActivationOp::backward() {
  AddEverything add;
  backward_into(add);
}

// In the forward pass this was Y = f(X), so dX (= or +=) dY f'(X), with f' read from X or, for
// the kinds whose derivative is a function of the output, from Y.
void ActivationOp::backward_into(GradientWrites& writes) {
  if (!input->requires_grad) return;
  const ActivationInfo& about = activation_info(kind);
  const char* where = about.op_backward;
  const Matrix& x = input->data;
  const Matrix& gy = writes.output_grad(*output);
  require_shape(gy, x.rows(), x.cols(), where, "output gradient");
  require_grad_shape(*input, where, "input");
  // Python can replace the output's value behind the op's back.
  if (about.from_output) require_shape(output->data, x.rows(), x.cols(), where, "output");
  kernels::activation_grad(kind, x.data(), output->data.data(), gy.data(), input->grad.data(),
                           x.size(), param, writes.assign(input));
}

OpInfo ActivationOp::info() const {
  OpInfo i = OpInfo::of(OpInfo::Role::activation, input, output);
  i.activation = kind;
  i.param = param;
  return i;
}

}  // namespace velkor::autograd::ops
