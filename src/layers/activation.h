// ActivationLayer: one element-wise activation of the list in autograd/activations.h, no
// parameters; ReLULayer, LeakyReLULayer, TanhLayer and SigmoidLayer are its kinds.
#pragma once

#include <string>

#include "autograd/activations.h"
#include "core/layer.h"

namespace velkor::layers {

class ActivationLayer : public core::Layer {
 public:
  const autograd::Activation kind;
  const float param;  // the kind's setting (leaky ReLU's alpha), fixed at construction

  // Throws std::invalid_argument for a setting that is NaN or infinite.
  ActivationLayer(autograd::Activation kind, float param);
  // The rule of a kind's setting, at construction and when unpickling: any finite value (a kind
  // without a setting takes its default). `who` names the caller in messages.
  static float checked_param(autograd::Activation kind, double value, const std::string& who);
  // One output tensor of the input's shape and one op, run at once and recorded when the tape
  // records.
  autograd::Tensor* forward(autograd::Tape& tape, autograd::Tensor& input) override;
  std::string settings_text() const override;
};

// One C++ (and Python) class per kind.
template <autograd::Activation K>
class ActivationLayerOf : public ActivationLayer {
 public:
  explicit ActivationLayerOf(float param = autograd::activation_info(K).param_default)
      : ActivationLayer(K, param) {}
};

#define LUMARC_X(id, Layer, ...) using Layer = ActivationLayerOf<autograd::Activation::id>;
LUMARC_ACTIVATIONS(LUMARC_X)
#undef LUMARC_X

}  // namespace velkor::layers
