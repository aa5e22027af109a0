// ActivationLayer: the setting's check and the forward pass (one ActivationOp).
#include "layers/activation.h"

#include <memory>
#include <sstream>
#include <utility>

#include "autograd/ops/activation_op.h"
#include "core/finite_values.h"

namespace velkor::layers {

using autograd::activation_info;
using autograd::has_param;

float ActivationLayer::checked_param(autograd::Activation kind, double value,
                                     const std::string& who) {
  // The early return skips the finite check, so a NaN passed for a kind without a setting is
  // dropped rather than rejected.
  if (!has_param(kind)) return activation_info(kind).param_default;
  return core::finite_setting(value, who, activation_info(kind).param);
}

ActivationLayer::ActivationLayer(autograd::Activation kind_, float param_)
    : kind(kind_), param(checked_param(kind_, param_, activation_info(kind_).layer)) {}

autograd::Tensor* ActivationLayer::forward(autograd::Tape& tape, autograd::Tensor& input) {
  // With no parameters of its own, the layer needs a gradient only when the tape records and the
  // input needs one.
  const bool requires_grad = tape.record_ops && input.requires_grad;
  autograd::Tensor* output = tape.alloc_tensor(input.data.rows(), input.data.cols(), requires_grad);
  auto op = std::make_shared<autograd::ops::ActivationOp>(kind, &input, output, param);
  // Runs before the move below, which leaves op empty.
  op->forward();
  tape.record_op(std::move(op));
  return output;
}

// "alpha=0.01" for a kind with a setting, "" otherwise.
std::string ActivationLayer::settings_text() const {
  if (!has_param(kind)) return "";
  std::ostringstream out;
  // Stream formatting keeps six significant digits and drops trailing zeros, so 0.01f prints as
  // 0.01 where std::to_string would give 0.010000.
  out << activation_info(kind).param << '=' << param;
  return out.str();
}

}  // namespace velkor::layers
