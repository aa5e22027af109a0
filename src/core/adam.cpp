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

std::string number_text(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

Adam::Adam(float learning_rate_, float beta1_, float beta2_, float epsilon_)
    : Optimizer(require_finite_setting(learning_rate_, "Adam", "learning_rate"), 2, "Adam"),
      beta1(beta1_), beta2(beta2_), epsilon(epsilon_) {
  // Written so that NaN fails every check.
  const auto decay_rate = [](float beta, const char* name) {
    if (!(beta >= 0.0f && beta < 1.0f)) {
      throw std::invalid_argument(std::string("Adam: ") + name + " must be in [0, 1), got " +
                                  number_text(beta));
    }
  };
  decay_rate(beta1, "beta1");
  decay_rate(beta2, "beta2");
  if (!(epsilon > 0.0f && std::isfinite(epsilon))) {
    throw std::invalid_argument("Adam: epsilon must be a finite number above 0, got " +
                                number_text(epsilon));
  }
}

void Adam::begin_step() {
  const double t = step_count;
  const float b1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), t));
  const float b2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), t));
  const float c1 = 1.0f / b1;
  const float c2 = 1.0f / b2;
  // The first-moment correction folded into the step size.
  const float a = learning_rate.load(std::memory_order_relaxed) * c1;
  constants_ = AdamStepConstants{beta1, beta2, epsilon, a, c2};
}

void Adam::update(Tensor& p, Matrix* moments) {
  adam_update(p.data.data(), moments[0].data(), moments[1].data(), p.grad.data(), p.data.size(),
              constants_);
}

void adam_update(float* w, float* m, float* v, const float* g, Index n,
                 const AdamStepConstants& k) {
  kernels::adam(w, m, v, g, n, k);
}

}  // namespace velkor::core
