// DenseLayer initialisation and forward pass (a product op, then a bias op).
#include "layers/dense_layer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/matmul_op.h"
#include "core/engine_rng.h"

namespace velkor::layers {
namespace {

using autograd::Matrix;

Matrix checked_zeros(int rows, int cols) {
  if (rows < 0 || cols < 0) {
    throw std::invalid_argument("DenseLayer: dimensions must be non-negative, got input_dim " +
                                std::to_string(rows) + " and output_dim " + std::to_string(cols));
  }
  if (static_cast<std::int64_t>(rows) * cols > std::numeric_limits<std::int32_t>::max()) {
    throw std::bad_alloc();
  }
  return Matrix::Zero(rows, cols);
}

}  // namespace

DenseLayer::DenseLayer(int input_dim, int output_dim)
    : weight(checked_zeros(input_dim, output_dim), true), bias(checked_zeros(1, output_dim), true) {
  // Every step in float32, as written, so that a seed gives the same weights everywhere.
  const float limit = std::sqrt(6.0f / static_cast<float>(input_dim + output_dim));
  const float two_limit = limit + limit;
  std::mt19937& gen = core::engine_rng();
  std::lock_guard<std::mutex> lock(core::engine_rng_mutex());  // one layer, consecutive draws
  float* w = weight.data.data();
  for (int r = 0; r < input_dim; ++r) {
    for (int c = 0; c < output_dim; ++c) {
      *w++ = std::fma(two_limit, core::unit_float(gen), -limit);
    }
  }
}

DenseLayer::DenseLayer(autograd::Tensor weight_, autograd::Tensor bias_)
    : weight(std::move(weight_)), bias(std::move(bias_)) {
  if (bias.data.rows() != 1 || bias.data.cols() != weight.data.cols()) {
    throw std::invalid_argument("DenseLayer: bias is " + autograd::shape_text(bias.data) +
                                ", expected 1 x " + std::to_string(weight.data.cols()) +
                                " for a weight of " + autograd::shape_text(weight.data));
  }
}

autograd::Tensor* DenseLayer::forward(autograd::Tape& tape, autograd::Tensor& input) {
  // The product checks shapes too, but only after the tape has handed out its output; a wrong
  // input width is the user's mistake to name here, in the layer's terms.
  if (input.data.cols() != weight.data.rows()) {
    throw std::runtime_error("DenseLayer: input has " + std::to_string(input.data.cols()) +
                             " columns, layer expects " + std::to_string(weight.data.rows()));
  }
  // Recorded ops keep this layer alive; a layer not held by a shared_ptr (a C++ local) gives none.
  std::shared_ptr<const void> self = weak_from_this().lock();

  const bool z_grad = tape.record_ops && (input.requires_grad || weight.requires_grad);
  autograd::Tensor* z = tape.alloc_tensor(input.data.rows(), weight.data.cols(), z_grad);
  auto product = std::make_shared<autograd::ops::MatMulOp>(&input, &weight, z, self);
  product->forward();
  tape.record_op(std::move(product));

  const bool out_grad = tape.record_ops && (z->requires_grad || bias.requires_grad);
  autograd::Tensor* output = tape.alloc_tensor(z->data.rows(), bias.data.cols(), out_grad);
  auto add = std::make_shared<autograd::ops::AddBiasOp>(z, &bias, output, std::move(self));
  add->forward();
  tape.record_op(std::move(add));
  return output;
}

}  // namespace velkor::layers
