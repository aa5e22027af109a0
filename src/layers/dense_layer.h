// DenseLayer: the fully connected affine layer Y = X W + b, initialised from the engine RNG.
#pragma once

#include <string>

#include "core/layer.h"

namespace velkor::layers {

// X: batch x input_dim, W: input_dim x output_dim, b: 1 x output_dim, Y: batch x output_dim.
class DenseLayer : public core::Layer {
 public:
  autograd::Tensor weight;
  autograd::Tensor bias;

  // Draws input_dim * output_dim weights, row-major, uniform on [-limit, limit) with
  // limit = sqrt(6 / (input_dim + output_dim)); the bias starts at zero.
  DenseLayer(int input_dim, int output_dim);

  // A layer with the given parameters, drawing nothing from the engine RNG (unpickling).
  // Throws std::invalid_argument unless the bias is 1 x (the weight's column count).
  DenseLayer(autograd::Tensor weight, autograd::Tensor bias);

  autograd::Tensor* forward(autograd::Tape& tape, autograd::Tensor& input) override;
  std::vector<autograd::Tensor*> parameters() override { return {&weight, &bias}; }
  std::string settings_text() const override {
    return "input_dim=" + std::to_string(weight.data.rows()) +
           ", output_dim=" + std::to_string(weight.data.cols());
  }
  autograd::Matrix get_weights() const { return weight.data; }
  autograd::Matrix get_bias() const { return bias.data; }
};

}  // namespace velkor::layers
