// SoftmaxCrossEntropyLoss forward, row by row in the gradient's storage: nothing is allocated
// once the gradient has its shape.
#include "core/softmax_cross_entropy_loss.h"

#include <Eigen/Core>
#include <cmath>
#include <stdexcept>
#include <string>

#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;

// Throws unless every entry of `t` (one column) is an integer class index in [0, classes).
void SoftmaxCrossEntropyLoss::check_class_indices(const Eigen::Ref<const Matrix>& t,
                                                  Index classes) {
  const float* ts = t.data();
  const float top = static_cast<float>(classes);
  for (Index j = 0; j < t.rows(); ++j) {
    const float c = ts[j];
    // NaN fails every comparison, so it is refused too.
    if (!(c >= 0.0f && c < top && c == std::floor(c))) {
      throw std::runtime_error("SoftmaxCrossEntropyLoss: the target of row " + std::to_string(j) +
                               " is " + autograd::value_text(c) + ", not a class index; with " +
                               std::to_string(classes) +
                               " prediction columns a one-column target holds class indices, "
                               "integers from 0 to " +
                               std::to_string(classes - 1));
    }
  }
}

// Throws unless every entry of `t` is 1: with one prediction column softmax is 1 whatever the
// logit, so any other target trains nothing.
void SoftmaxCrossEntropyLoss::check_single_class(const Eigen::Ref<const Matrix>& t) {
  const float* ts = t.data();
  for (Index j = 0; j < t.size(); ++j) {
    if (!(ts[j] == 1.0f)) {
      throw std::runtime_error(
          "SoftmaxCrossEntropyLoss: the predictions have one column, so the loss is 0 whatever "
          "the model does, but the target of row " +
          std::to_string(j) + " is " + autograd::value_text(ts[j]) +
          "; give the model one output per class (for two classes, DenseLayer(n, 2)) and pass "
          "class indices or one-hot rows as targets");
    }
  }
}

void SoftmaxCrossEntropyLoss::check_targets(const Eigen::Ref<const Matrix>& targets,
                                            Index prediction_cols) const {
  if (targets.cols() != 1) return;
  if (prediction_cols >= 2) check_class_indices(targets, prediction_cols);
  if (prediction_cols == 1) check_single_class(targets);
}

// P: N x C; T: N x C (per-class weights) or N x 1 (class indices, C >= 2).
float SoftmaxCrossEntropyLoss::forward(autograd::Tensor& predictions,
                                       const autograd::Tensor& targets) {
  const Matrix& p = predictions.data;
  const Matrix& t = targets.data;
  const Index rows = p.rows();
  const Index cols = p.cols();
  // Python can pass any two tensors; a mismatch would read targets out of bounds. Everything is
  // checked before the gradient is touched.
  const bool indices = t.rows() == rows && t.cols() == 1 && cols >= 2;
  if (!indices && (t.rows() != rows || t.cols() != cols)) {
    throw std::runtime_error(
        "SoftmaxCrossEntropyLoss: predictions are " + autograd::shape_text(p) +
        " but targets are " + autograd::shape_text(t) + "; targets must be " +
        autograd::shape_text(rows, cols) + " (one-hot rows or class probabilities)" +
        (cols >= 2 ? " or " + autograd::shape_text(rows, 1) + " (class indices)" : ""));
  }
  if (indices) check_class_indices(t, cols);
  if (cols == 1) check_single_class(t);

  const float n = static_cast<float>(rows);
  Matrix& z = predictions.grad;  // the exponentials of the shifted logits, then the gradient
  autograd::reshape(z, rows, cols);
  z = p;

  // With no elements there is no row maximum to take; the sum below is empty and the loss is
  // -0 / N (NaN for N = 0).
  if (z.size() == 0) return -0.0f / n;

  // Row by row in the gradient's storage (rows are short: one per class), so that nothing else
  // is needed and each exponential is taken once. A class index c stands for the one-hot row
  // e_c, made on the fly inside the kernel. One thread: the loss sums the rows in order.
  const float r = 1.0f / n;
  const float a = kernels::softmax_xent_rows(z.data(), indices ? nullptr : t.data(),
                                             indices ? t.data() : nullptr, rows, cols,
                                             predictions.requires_grad, r);
  const float loss = -a / n;
  return loss;
}

}  // namespace velkor::core
