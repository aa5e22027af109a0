// Adam: restarting on a new parameter list, and the step. The moments are updated in a fused
// multiply-add pass; the parameter update, which needs a square root and a division, is an
// Eigen array expression because Eigen vectorises both and the compiler will not.
#include "core/adam.h"

#include <Eigen/Core>
#include <cmath>
#include <stdexcept>
#include <string>

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;
using autograd::Tensor;

namespace {

// std::fma is a library call on baseline x86-64, which keeps the loop scalar; the x86-64-v3
// clone (AVX2 and FMA) is chosen at load time on processors that have it. Both clones round
// each element once, so results do not depend on the processor.
#if defined(__x86_64__) && !defined(__FMA__)
__attribute__((target_clones("default", "arch=x86-64-v3")))
#endif
void update_moments(float* m, float* v, const float* g, float beta1, float beta2, Index n) {
  const float keep1 = 1.0f - beta1;
  const float keep2 = 1.0f - beta2;
  for (Index k = 0; k < n; ++k) {
    m[k] = std::fma(beta1, m[k], keep1 * g[k]);
    v[k] = std::fma(beta2, v[k], keep2 * g[k] * g[k]);
  }
}

bool same_shape(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols();
}

}  // namespace

void Adam::set_parameters(const std::vector<Tensor*>& parameters) {
  // Built aside first so that running out of memory leaves the optimizer as it was.
  std::vector<Matrix> first;
  std::vector<Matrix> second;
  first.reserve(parameters.size());
  second.reserve(parameters.size());
  for (const Tensor* p : parameters) {
    first.push_back(Matrix::Zero(p->data.rows(), p->data.cols()));
    second.push_back(Matrix::Zero(p->data.rows(), p->data.cols()));
  }
  params = parameters;
  first_moments = std::move(first);
  second_moments = std::move(second);
  step_count = 0;
}

void Adam::step() {
  // The moments were sized at set_parameters; Python can since have replaced a parameter's
  // value or gradient with one of another shape, and the passes below would overrun.
  if (first_moments.size() != params.size() || second_moments.size() != params.size()) {
    throw std::runtime_error("Adam.step: " + std::to_string(params.size()) +
                             " parameters but moments for " +
                             std::to_string(first_moments.size()) +
                             "; set_parameters was not called with this list");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Tensor& p = *params[i];
    if (!p.requires_grad || p.data.size() == 0) continue;
    if (!same_shape(first_moments[i], p.data) || !same_shape(second_moments[i], p.data)) {
      throw std::runtime_error("Adam.step: parameter " + std::to_string(i) + " is " +
                               autograd::shape_text(p.data) + " but was " +
                               autograd::shape_text(first_moments[i]) +
                               " at set_parameters");
    }
  }
  require_gradient_shapes("Adam.step");

  ++step_count;
  const double t = step_count;
  const float b1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), t));
  const float b2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), t));
  const float c1 = 1.0f / b1;
  const float c2 = 1.0f / b2;
  const float a = learning_rate * c1;  // the first-moment correction folded into the step size

  for (std::size_t i = 0; i < params.size(); ++i) {
    Tensor& p = *params[i];
    const Index n = p.data.size();
    if (!p.requires_grad || n == 0) continue;
    update_moments(first_moments[i].data(), second_moments[i].data(), p.grad.data(), beta1,
                   beta2, n);
    Eigen::Map<Eigen::ArrayXf> w(p.data.data(), n);
    const Eigen::Map<const Eigen::ArrayXf> m(first_moments[i].data(), n);
    const Eigen::Map<const Eigen::ArrayXf> v(second_moments[i].data(), n);
    w -= a * m / ((v * c2).sqrt() + epsilon);
  }
}

}  // namespace velkor::core
