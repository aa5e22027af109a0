// BinaryCrossEntropyLoss forward: the target check, then one pass (kernels::bce_logits) that sums
// the loss and writes the gradient. The replay checks a loader's targets as a whole at every
// pass, and skips the check of every batch.
#include "core/binary_cross_entropy_loss.h"

#include <stdexcept>
#include <string>

#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;

namespace {

// Whether every one of n targets is in [0, 1] (NaN is not): no branch per element, so that the
// loop vectorises.
bool in_range(const float* t, Index n) {
  bool all = true;
  for (Index k = 0; k < n; ++k) all &= (t[k] >= 0.0f) & (t[k] <= 1.0f);
  return all;
}

// Throws unless every target of the rows x cols matrix at t (rows ld floats apart) is in [0, 1],
// naming the first one outside by its row and column.
void check_range(const float* t, Index rows, Index cols, Index ld) {
  bool all = true;
  if (ld == cols) {
    all = in_range(t, rows * cols);
  } else {
    for (Index i = 0; i < rows && all; ++i) all = in_range(t + i * ld, cols);
  }
  if (all) return;
  for (Index i = 0; i < rows; ++i) {
    for (Index j = 0; j < cols; ++j) {
      const float v = t[i * ld + j];
      if (v >= 0.0f && v <= 1.0f) continue;
      throw std::runtime_error("BinaryCrossEntropyLoss: the target in row " + std::to_string(i) +
                               ", column " + std::to_string(j) + " is " + autograd::value_text(v) +
                               "; targets are 0 or 1 (or a probability between them), one per "
                               "output");
    }
  }
}

}  // namespace

void BinaryCrossEntropyLoss::check_targets(const Eigen::Ref<const Matrix>& targets,
                                           Index prediction_cols) const {
  if (targets.cols() != prediction_cols) {
    throw std::runtime_error("BinaryCrossEntropyLoss: the targets have " +
                             std::to_string(targets.cols()) + " columns but the model gives " +
                             std::to_string(prediction_cols) +
                             " outputs; give one target column "
                             "per output (one logit per label)");
  }
  check_range(targets.data(), targets.rows(), targets.cols(), targets.outerStride());
}

// P, T: N x C.
float BinaryCrossEntropyLoss::forward(autograd::Tensor& predictions,
                                      const autograd::Tensor& targets) {
  const Matrix& t = targets.data;
  if (predictions.data.rows() == t.rows() && predictions.data.cols() == t.cols()) {
    check_range(t.data(), t.rows(), t.cols(), t.cols());
  }
  return forward_checked_targets(predictions, targets);
}

float BinaryCrossEntropyLoss::forward_checked_targets(autograd::Tensor& predictions,
                                                      const autograd::Tensor& targets) {
  const Matrix& p = predictions.data;
  const Matrix& t = targets.data;
  if (p.rows() != t.rows() || p.cols() != t.cols()) {
    throw std::runtime_error("BinaryCrossEntropyLoss: predictions are " + autograd::shape_text(p) +
                             " but targets are " + autograd::shape_text(t) + "; targets must be " +
                             autograd::shape_text(p) + " (one 0/1 target per output)");
  }
  const float n = static_cast<float>(p.size());
  float* g = nullptr;
  if (predictions.requires_grad) {
    autograd::reshape(predictions.grad, p.rows(), p.cols());
    g = predictions.grad.data();
  }
  // With no elements the mean is 0 / 0 (NaN), as for the other losses.
  const float sum = kernels::bce_logits(p.data(), t.data(), g, p.size(), 1.0f / n);
  return sum / n;
}

}  // namespace velkor::core
