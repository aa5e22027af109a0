// MatMulOp forward and backward. Both directions are written as products with transposed
// operands so the BLAS backend gets one sgemm each and no transposed copy is ever made.
#include "autograd/ops/matmul_op.h"

#include "autograd/ops/gemm.h"
#include "autograd/ops/shape_checks.h"

namespace velkor::autograd::ops {

// X: batch x in, W: in x out, Y: batch x out.
void MatMulOp::forward() {
  const Matrix& x = input->data;
  const Matrix& w = weight->data;
  if (x.cols() != w.rows()) {
    throw std::runtime_error("MatMulOp.forward: input is " + shape_text(x) + " but weight is " +
                             shape_text(w) + "; input columns must equal weight rows");
  }
  // A slot handed out again after a reset can be the very tensor passed in as input; writing
  // the product into its own operand would reshape it under the product.
  if (output == input || output == weight) {
    throw std::runtime_error(
        "MatMulOp.forward: the output tensor is also an operand (was a tensor used after its "
        "tape was reset?)");
  }
  output->ensure_shape(x.rows(), w.cols());
  product(x, w, output->data, false);
}

void MatMulOp::backward() {
  AddEverything add;
  backward_into(add);
}

// In the forward pass this was Y = X W, so dX (= or +=) dY W^T and dW (= or +=) X^T dY; an
// assigned product is written with beta = 0, so old contents (even NaN) are ignored.
void MatMulOp::backward_into(GradientWrites& writes) {
  const bool to_input = input->requires_grad;
  const bool to_weight = weight->requires_grad;
  if (!to_input && !to_weight) return;
  const Matrix& x = input->data;
  const Matrix& w = weight->data;
  const Matrix& g = writes.output_grad(*output);
  if (x.cols() != w.rows()) {
    throw std::runtime_error("MatMulOp.backward: input is " + shape_text(x) + " but weight is " +
                             shape_text(w) + "; input columns must equal weight rows");
  }
  require_shape(g, x.rows(), w.cols(), "MatMulOp.backward", "output gradient");
  if (to_input) {
    require_grad_shape(*input, "MatMulOp.backward", "input");
    product_bt(g, w, input->grad, !writes.assign(input));
  }
  if (to_weight) {
    require_grad_shape(*weight, "MatMulOp.backward", "weight");
    product_at(x, g, weight->grad, !writes.assign(weight));
  }
}

OpInfo MatMulOp::info() const { return OpInfo::of(OpInfo::Role::matmul, input, weight, output); }

}  // namespace velkor::autograd::ops
