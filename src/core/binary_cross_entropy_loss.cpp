// BinaryCrossEntropyLoss forward: the target check, then one pass (kernels::bce_logits) that sums
// the loss and writes the gradient.
#include "core/binary_cross_entropy_loss.h"

#include <stdexcept>
#include <string>

#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;

namespace {

// Throws unless every target is in [0, 1] (NaN is refused too).
void check_range(const float* t, Index rows, Index cols) {
  for (Index k = 0; k < rows * cols; ++k) {
    if (!(t[k] >= 0.0f && t[k] <= 1.0f)) {
      throw std::runtime_error("BinaryCrossEntropyLoss: the target in row " +
                               std::to_string(k / cols) + ", column " + std::to_string(k % cols) +
                               " is " + autograd::value_text(t[k]) +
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
  // A loader's targets are contiguous row-major (the Ref's stride is the column count).
  for (Index i = 0; i < targets.rows(); ++i) check_range(targets.row(i).data(), 1, targets.cols());
}

// P, T: N x C.
float BinaryCrossEntropyLoss::forward(autograd::Tensor& predictions,
                                      const autograd::Tensor& targets) {
  const Matrix& p = predictions.data;
  const Matrix& t = targets.data;
  if (p.rows() != t.rows() || p.cols() != t.cols()) {
    throw std::runtime_error("BinaryCrossEntropyLoss: predictions are " + autograd::shape_text(p) +
                             " but targets are " + autograd::shape_text(t) + "; targets must be " +
                             autograd::shape_text(p) + " (one 0/1 target per output)");
  }
  check_range(t.data(), t.rows(), t.cols());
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
