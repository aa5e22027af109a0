// Layer: the interface every model component implements, from activations to whole models.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "autograd/tape.h"
#include "autograd/tensor.h"

namespace velkor::core {

// Layers are always held under shared ownership; enable_shared_from_this lets a layer hand the
// ops it records a share of itself, so its parameters outlive every tape that uses them.
class Layer : public std::enable_shared_from_this<Layer> {
 public:
  virtual ~Layer() = default;
  // Runs the layer on `tape`; the result is owned by the tape, not the caller.
  virtual autograd::Tensor* forward(autograd::Tape& tape, autograd::Tensor& input) = 0;
  // The live parameter tensors in a fixed order; empty for layers without parameters.
  virtual std::vector<autograd::Tensor*> parameters() { return {}; }
  // The settings a repr shows inside the parentheses ("input_dim=4, output_dim=16", "alpha=0.01");
  // empty for a layer without any.
  virtual std::string settings_text() const { return ""; }
};

}  // namespace velkor::core
