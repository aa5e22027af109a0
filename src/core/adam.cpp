// Adam: restarting on a new parameter list, and the step. The element update is kernels::adam,
// exactly rounded on every instruction set.
#include "core/adam.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;
using autograd::Tensor;

namespace {

bool same_shape(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols();
}

}  // namespace

Adam::Adam(float learning_rate_, float beta1_, float beta2_, float epsilon_)
    : Optimizer(learning_rate_, "Adam"),
      beta1(checked_decay_rate(beta1_, "Adam", "beta1")),
      beta2(checked_decay_rate(beta2_, "Adam", "beta2")),
      epsilon(checked_epsilon(epsilon_, "Adam")) {}

float Adam::checked_decay_rate(double value, const std::string& who, const char* name) {
  return unit_interval_setting(value, who, name);
}

float Adam::checked_epsilon(double value, const std::string& who) {
  return positive_setting(value, who, "epsilon");
}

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
  const float a = learning_rate.load(std::memory_order_relaxed) * c1;  // the first-moment correction folded into the step size

  const AdamStepConstants k{beta1, beta2, epsilon, a, c2};
  for (std::size_t i = 0; i < params.size(); ++i) {
    Tensor& p = *params[i];
    if (!p.requires_grad || p.data.size() == 0) continue;
    adam_update(p.data.data(), first_moments[i].data(), second_moments[i].data(), p.grad.data(),
                p.data.size(), k);
  }
}

void adam_update(float* w, float* m, float* v, const float* g, Index n,
                 const AdamStepConstants& k) {
  kernels::adam(w, m, v, g, n, k);
}

}  // namespace velkor::core
