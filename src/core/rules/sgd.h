// SGD: stochastic gradient descent, w -= learning_rate * grad; with momentum, a velocity buffer
// per parameter, b = momentum b + grad, and w -= learning_rate * b (Nesterov:
// w -= learning_rate * (grad + momentum b)), as PyTorch's optim.SGD without dampening. The
// momentum and the Nesterov flag are fixed at construction: they decide whether a buffer exists.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

#include "core/finite_values.h"
#include "core/update_rule.h"

namespace velkor::core::rules {

struct SGD {
  static constexpr const char* name = "SGD";
  static constexpr float default_learning_rate = 0.01f;
  static constexpr const char* doc = R"(
Plain stochastic gradient descent optimizer.
)";
  static constexpr const char* init_doc = R"(
Create an SGD optimizer.

Args:
  learning_rate: Step size used for updates.
  momentum: Factor of the velocity kept from step to step, 0 or more; 0 is
    plain SGD (no velocity is kept). Each step b = momentum * b + grad, then
    w -= learning_rate * b, as PyTorch's torch.optim.SGD.
  nesterov: Step along grad + momentum * b instead (needs a momentum above 0).
)";

  const float momentum;
  const bool nesterov;

  static constexpr auto settings() {
    return std::make_tuple(Setting<SGD, float>{"momentum", &SGD::momentum, 0.0f,
                                               "Factor of the velocity kept from step to step."},
                           Setting<SGD, bool>{"nesterov", &SGD::nesterov, false,
                                              "Whether the steps use Nesterov momentum."});
  }

  // Throws std::invalid_argument for a momentum that is negative or not finite, and Nesterov
  // without momentum; `who` starts the message.
  SGD(const std::string& who, double momentum, bool nesterov)
      : momentum(checked_momentum(momentum, nesterov, who)), nesterov(nesterov) {}

  static float checked_momentum(double value, bool nesterov, const std::string& who) {
    const float momentum = finite_setting(value, who, "momentum");
    if (!(momentum >= 0.0f)) {
      throw std::invalid_argument(who + ": momentum must be 0 or more, got " +
                                  std::to_string(momentum));
    }
    if (nesterov && momentum == 0.0f) {
      throw std::invalid_argument(who + ": nesterov=True needs a momentum above 0");
    }
    return momentum;
  }

  struct Constants {
    float rate;
    float momentum;
  };
  Constants constants(float learning_rate, std::int32_t /*step*/) const {
    return {learning_rate, momentum};
  }

  // One fused multiply-add per element without momentum (no buffer), two or three with it.
  // With b = 0 the first momentum step is plain SGD's.
  struct Plain {
    static constexpr int states = 0;
    LUMARC_ELEMENT step(const Constants& k, float g, float& w) {
      w = __builtin_fmaf(-k.rate, g, w);
    }
  };
  struct Momentum {
    static constexpr int states = 1;
    LUMARC_ELEMENT step(const Constants& k, float g, float& w, float& b) {
      const float bk = __builtin_fmaf(k.momentum, b, g);
      b = bk;
      w = __builtin_fmaf(-k.rate, bk, w);
    }
  };
  struct Nesterov {
    static constexpr int states = 1;
    LUMARC_ELEMENT step(const Constants& k, float g, float& w, float& b) {
      const float bk = __builtin_fmaf(k.momentum, b, g);
      b = bk;
      w = __builtin_fmaf(-k.rate, __builtin_fmaf(k.momentum, bk, g), w);
    }
  };
  using Variants = std::tuple<Plain, Momentum, Nesterov>;
  // The state matrices' names, as state_dict shows them (PyTorch's names).
  static constexpr const char* state_names[] = {"momentum_buffer"};
  int variant() const { return momentum == 0.0f ? 0 : nesterov ? 2 : 1; }
};

}  // namespace velkor::core::rules
