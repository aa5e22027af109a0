// Adam: per-element running averages of the gradient and its square, with bias correction. The
// decay rates and epsilon are fixed at construction; the learning rate may change between steps.
// Its state per parameter: the first moment m, then the second moment v.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>

#include "core/finite_values.h"
#include "core/update_rule.h"

namespace velkor::core::rules {

struct Adam {
  static constexpr const char* name = "Adam";
  static constexpr float default_learning_rate = 0.001f;
  static constexpr const char* doc = R"(
Adam optimizer with bias-corrected first and second moments.
)";
  static constexpr const char* init_doc = R"(
Create an Adam optimizer.

Args:
  learning_rate: Step size used for updates.
  beta1: Decay rate of the gradient's running mean, in [0, 1).
  beta2: Decay rate of the squared gradient's running mean, in [0, 1).
  epsilon: Positive term added to the denominator of every step.
)";

  const float beta1;
  const float beta2;
  const float epsilon;

  // The defaults are float literals so that Python shows the single-precision values the
  // engine actually uses.
  static constexpr auto settings() {
    return std::make_tuple(
        Setting<Adam, float>{"beta1", &Adam::beta1, 0.9f,
                             "Decay rate of the gradient's running mean."},
        Setting<Adam, float>{"beta2", &Adam::beta2, 0.999f,
                             "Decay rate of the squared gradient's running mean."},
        Setting<Adam, float>{"epsilon", &Adam::epsilon, 1e-8f,
                             "Term added to the denominator of every step."});
  }

  // Throws std::invalid_argument unless beta1 and beta2 are in [0, 1) and epsilon is finite
  // and above 0.
  Adam(const std::string& who, double beta1, double beta2, double epsilon)
      : beta1(checked_decay_rate(beta1, who, "beta1")),
        beta2(checked_decay_rate(beta2, who, "beta2")),
        epsilon(checked_epsilon(epsilon, who)) {}

  static float checked_decay_rate(double value, const std::string& who, const char* name) {
    return unit_interval_setting(value, who, name);
  }
  static float checked_epsilon(double value, const std::string& who) {
    return positive_setting(value, who, "epsilon");
  }

  struct Constants {
    float beta1;
    float beta2;
    float keep1;  // 1 - beta1
    float keep2;  // 1 - beta2
    float epsilon;
    float step_size;  // learning_rate / (1 - beta1^t): the first-moment correction folded in
    float c2;         // 1 / (1 - beta2^t), the second-moment correction
  };
  Constants constants(float learning_rate, std::int32_t step) const {
    const double t = step;
    const float b1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), t));
    const float b2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), t));
    return {beta1,    beta2, 1.0f - beta1, 1.0f - beta2, epsilon, learning_rate * (1.0f / b1),
            1.0f / b2};
  }

  // m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2, w -= lr / (1 - b1^t) * m /
  // (sqrt(v / (1 - b2^t)) + eps). The moments are fused multiply-adds, the square root and the
  // division exactly rounded, so every instruction set and thread count gives the same bits.
  struct Step {
    static constexpr int states = 2;
    LUMARC_ELEMENT step(const Constants& k, float g, float& w, float& m, float& v) {
      const float mi = __builtin_fmaf(k.beta1, m, k.keep1 * g);
      const float vi = __builtin_fmaf(k.beta2, v, k.keep2 * g * g);
      m = mi;
      v = vi;
      w -= k.step_size * mi / (__builtin_sqrtf(vi * k.c2) + k.epsilon);
    }
  };
  using Variants = std::tuple<Step>;
  int variant() const { return 0; }
  // The state matrices' names, as state_dict shows them (PyTorch's names).
  static constexpr const char* state_names[] = {"exp_avg", "exp_avg_sq"};
};

}  // namespace velkor::core::rules
