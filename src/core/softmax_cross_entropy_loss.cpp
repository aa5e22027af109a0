// SoftmaxCrossEntropyLoss forward. The only allocations are the three length-N vectors (row
// maxima, row sums of exponentials, their logarithms); everything else works in the gradient.
#include "core/softmax_cross_entropy_loss.h"

#include <Eigen/Core>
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
  Matrix& z = predictions.grad;  // the shifted logits, then the probabilities, then the gradient
  autograd::reshape(z, rows, cols);
  z = p;

  // With no elements there is no row maximum to take; the sum below is empty and the loss is
  // -0 / N (NaN for N = 0).
  if (z.size() == 0) return -0.0f / n;

  const Eigen::VectorXf row_max = z.rowwise().maxCoeff();
  for (Index j = 0; j < rows; ++j) {
    float* zj = z.data() + j * cols;
    const float m = row_max[j];
    for (Index k = 0; k < cols; ++k) zj[k] -= m;
  }
  // Each sum is at least exp(0) = 1 (the row maximum) for finite logits, so log is safe.
  const Eigen::VectorXf row_sum = z.array().exp().rowwise().sum();
  const Eigen::VectorXf log_sum = row_sum.array().log();

  float a = 0.0f;
  for (Index j = 0; j < rows; ++j) {
    a += ((z.row(j).array() - log_sum[j]) * t.row(j).array()).sum();
  }
  const float loss = -a / n;

  if (predictions.requires_grad) {
    // exp is taken again rather than kept from the sums: that would need an N x C temporary.
    const float r = 1.0f / n;
    for (Index j = 0; j < rows; ++j) {
      z.row(j) = ((z.row(j).array().exp() / row_sum[j]) - t.row(j).array()) * r;
    }
  }
  return loss;
}

}  // namespace velkor::core
