// The forward pass both activation layers share: one output tensor of the input's shape and
// one element-wise op, run at once and recorded when the tape records.
#pragma once

#include <memory>
#include <utility>

#include "autograd/tape.h"

namespace velkor::layers {

template <class MakeOp>
autograd::Tensor* run_activation(autograd::Tape& tape, autograd::Tensor& input, MakeOp make_op) {
  const bool requires_grad = tape.record_ops && input.requires_grad;
  autograd::Tensor* output =
      tape.alloc_tensor(input.data.rows(), input.data.cols(), requires_grad);
  auto op = make_op(output);
  op->forward();
  tape.record_op(std::move(op));
  return output;
}

}  // namespace velkor::layers
