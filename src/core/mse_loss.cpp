// MSELoss forward: the gradient as one pass over contiguous storage, the loss as a squared norm.
#include "core/mse_loss.h"

#include <stdexcept>
#include <string>

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;

// P, T: N x C.
float MSELoss::forward(autograd::Tensor& predictions, const autograd::Tensor& targets) {
  const Matrix& p = predictions.data;
  const Matrix& t = targets.data;
  // Python can pass any two tensors; both are read as flat buffers of T's element count.
  if (p.rows() != t.rows() || p.cols() != t.cols()) {
    throw std::runtime_error("MSELoss: predictions are " + autograd::shape_text(p) +
                             " but targets are " + autograd::shape_text(t));
  }
  const float n = static_cast<float>(p.rows());
  if (predictions.requires_grad) {
    Matrix& g = predictions.grad;
    autograd::reshape(g, t.rows(), t.cols());
    const float s = 2.0f * (1.0f / n);
    const float* ps = p.data();
    const float* ts = t.data();
    float* gs = g.data();
    const Index count = t.size();
    for (Index k = 0; k < count; ++k) gs[k] = (ps[k] - ts[k]) * s;
  }
  return (p - t).squaredNorm() / n;
}

}  // namespace velkor::core
