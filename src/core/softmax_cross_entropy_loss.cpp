// SoftmaxCrossEntropyLoss forward, row by row in the gradient's storage: nothing is allocated
// once the gradient has its shape.
#include "core/softmax_cross_entropy_loss.h"

#include <Eigen/Core>
#include <cmath>
#include <stdexcept>
#include <string>

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;

// P, T: N x C.
float SoftmaxCrossEntropyLoss::forward(autograd::Tensor& predictions,
                                       const autograd::Tensor& targets) {
  const Matrix& p = predictions.data;
  const Matrix& t = targets.data;
  // Python can pass any two tensors; a mismatch would read targets out of bounds.
  if (p.rows() != t.rows() || p.cols() != t.cols()) {
    throw std::runtime_error("SoftmaxCrossEntropyLoss: predictions are " +
                             autograd::shape_text(p) + " but targets are " +
                             autograd::shape_text(t));
  }
  const Index rows = p.rows();
  const Index cols = p.cols();
  const float n = static_cast<float>(rows);
  Matrix& z = predictions.grad;  // the exponentials of the shifted logits, then the gradient
  autograd::reshape(z, rows, cols);
  z = p;

  // With no elements there is no row maximum to take; the sum below is empty and the loss is
  // -0 / N (NaN for N = 0).
  if (z.size() == 0) return -0.0f / n;

  // One row at a time in plain loops (rows are short: one per class), so that nothing but the
  // gradient's storage is needed and each exponential is taken once. With t the target row and
  // z the shifted logits, sum_k t_k (z_k - log s) is taken as t.z - log(s) sum_k t_k.
  const float r = 1.0f / n;
  float a = 0.0f;
  for (Index j = 0; j < rows; ++j) {
    float* zj = z.data() + j * cols;
    const float* tj = t.data() + j * cols;
    float m = zj[0];
    for (Index k = 1; k < cols; ++k) m = zj[k] > m ? zj[k] : m;
    float row_sum = 0.0f, tz = 0.0f, t_sum = 0.0f;
    for (Index k = 0; k < cols; ++k) {
      const float shifted = zj[k] - m;
      tz += tj[k] * shifted;
      t_sum += tj[k];
      zj[k] = std::exp(shifted);
      row_sum += zj[k];
    }
    // At least exp(0) = 1 (the row maximum) for finite logits, so log is safe.
    a += tz - std::log(row_sum) * t_sum;
    if (predictions.requires_grad) {
      for (Index k = 0; k < cols; ++k) zj[k] = (zj[k] / row_sum - tj[k]) * r;
    }
  }
  const float loss = -a / n;
  return loss;
}

}  // namespace velkor::core
