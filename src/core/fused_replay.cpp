// FusedReplay: planning at trace time, then the forward and backward walks over the plan.
#include "core/fused_replay.h"

#include <unordered_map>

#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/shape_checks.h"
#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;
using autograd::OpInfo;
using autograd::Tensor;
using autograd::ops::require_grad_shape;
using autograd::ops::require_shape;
using Role = autograd::OpInfo::Role;

namespace {

bool is_relu(const OpInfo& info) {
  return info.role == Role::activation && info.activation == autograd::Activation::relu;
}

}  // namespace

std::unique_ptr<FusedReplay> FusedReplay::build(autograd::Tape& tape, Tensor* output,
                                                const std::vector<Tensor*>& params) {
  auto plan = std::unique_ptr<FusedReplay>(new FusedReplay);
  plan->output_ = output;
  plan->tape_ = &tape;
  plan->resets_ = tape.resets;
  plan->op_count_ = tape.ops.size();
  for (const auto& op : tape.ops) {
    Step step{op.get(), op->info()};
    if (step.info.role == Role::opaque) return nullptr;  // a Python op: the tape's own walks
    plan->steps_.push_back(step);
  }

  // Every tensor whose gradient the plain walks zero or write, and each step's operands'
  // positions among them.
  std::unordered_map<const Tensor*, std::size_t> index;
  auto add = [&](Tensor* t) {
    if (index.emplace(t, plan->tensors_.size()).second) plan->tensors_.push_back(t);
    return index.at(t);
  };
  for (Tensor& t : tape.tensors) add(&t);
  for (Tensor* p : params) add(p);
  for (Step& s : plan->steps_) {
    for (int k = 0; k < s.info.input_count; ++k) s.in_at[k] = add(s.info.inputs[k]);
    s.out_at = add(s.info.output);
  }
  plan->output_at_ = add(output);
  plan->written_.assign(plan->tensors_.size(), 0);
  plan->aliased_.assign(plan->tensors_.size(), 0);

  // How many times each tensor is read by an op (a tensor read twice gets two contributions).
  std::vector<int> reads(plan->tensors_.size(), 0);
  for (const Step& s : plan->steps_) {
    for (int k = 0; k < s.info.input_count; ++k) ++reads[s.in_at[k]];
  }
  for (std::size_t i = 0; i + 1 < plan->steps_.size(); ++i) {
    Step& s = plan->steps_[i];
    Step& next = plan->steps_[i + 1];
    const Tensor* mid = s.info.output;
    if (mid == output || reads[s.out_at] != 1 || next.info.inputs[0] != mid) {
      continue;
    }
    if (s.info.role == Role::add_bias && is_relu(next.info)) {
      s.fuse_next = true;
      next.fuse_prev = true;
    } else if (s.info.role == Role::matmul && next.info.role == Role::add_bias) {
      s.alias_output_grad = true;
      plan->aliased_[s.out_at] = 1;
    }
  }
  return plan;
}

bool FusedReplay::matches(const autograd::Tape& tape) const {
  return &tape == tape_ && tape.resets == resets_ && tape.ops.size() == op_count_;
}

bool FusedReplay::mark_written(std::size_t at) {
  char& w = written_[at];
  const bool first = !w;
  w = 1;
  return first;
}

// A product output under a bias op is not written: the product reads the bias op's output
// gradient in its place. It counts as written, so it is not zeroed at the end either.
bool FusedReplay::Writes::wanted(const Tensor* t) {
  const std::size_t i = position(t);
  if (!plan_.aliased_[i]) return true;
  plan_.written_[i] = 1;
  return false;
}

std::size_t FusedReplay::Writes::position(const Tensor* t) const {
  for (int k = 0; k < step->info.input_count; ++k) {
    if (step->info.inputs[k] == t) return step->in_at[k];
  }
  return step->out_at;  // an op writes gradients of its inputs only; its output at the most
}

const Matrix& FusedReplay::Writes::output_grad(const Tensor& output) {
  if (&output == product_output && output.requires_grad) return bias_output->grad;
  return output.grad;
}

// ---------------------------------------------------------------- forward

void FusedReplay::forward() {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    if (s.fuse_next) {
      forward_bias_relu(s, steps_[i + 1]);
      ++i;
    } else {
      s.op->forward();
    }
  }
}

// A = Z + b and H = max(A, 0) in one pass; both are written, as by the two ops.
void FusedReplay::forward_bias_relu(const Step& bias_step, const Step& relu_step) {
  Tensor& z = *bias_step.info.inputs[0];
  Tensor& b = *bias_step.info.inputs[1];
  Tensor& a = *bias_step.info.output;
  Tensor& h = *relu_step.info.output;
  require_shape(b.data, 1, z.data.cols(), "AddBiasOp.forward", "bias");
  a.ensure_shape(z.data.rows(), z.data.cols());
  h.ensure_shape(z.data.rows(), z.data.cols());
  kernels::bias_relu(z.data.data(), b.data.data(), a.data.data(), h.data.data(), z.data.rows(),
                     z.data.cols());
}

// ---------------------------------------------------------------- backward

void FusedReplay::backward() {
  for (char& w : written_) w = 0;
  written_[output_at_] = 1;  // assigned by the loss
  for (std::size_t i = steps_.size(); i > 0; --i) {
    const Step& s = steps_[i - 1];
    // An output nothing contributed to has the zero gradient the plain walk would give it.
    if (s.info.output->requires_grad && mark_written(s.out_at)) {
      s.info.output->grad.setZero();
    }
    if (s.fuse_prev) {
      backward_bias_relu(s, steps_[i - 2]);
      --i;  // the bias op ran with it
      continue;
    }
    if (s.alias_output_grad) {
      writes_.product_output = s.info.output;
      writes_.bias_output = steps_[i].info.output;
    }
    writes_.step = &s;
    s.op->backward_into(writes_);
    writes_.product_output = writes_.bias_output = nullptr;
  }
  for (std::size_t i = 0; i < tensors_.size(); ++i) {
    if (!written_[i] && tensors_[i]->requires_grad) tensors_[i]->grad.setZero();
  }
}

// dA = dH where A > 0 (else 0) and db (= or +=) the column sums of dA in the same pass, then the
// bias op's input gradient dZ = dA (unless the product below reads dA itself).
void FusedReplay::backward_bias_relu(const Step& relu_step, const Step& bias_step) {
  Tensor& a = *relu_step.info.inputs[0];
  if (!a.requires_grad) {
    writes_.step = &bias_step;
    bias_step.op->backward_into(writes_);
    return;
  }
  const Index rows = a.data.rows();
  const Index cols = a.data.cols();
  require_shape(relu_step.info.output->grad, rows, cols, "ReLUOp.backward", "output gradient");
  require_grad_shape(a, "ReLUOp.backward", "input");
  const bool assign = mark_written(relu_step.in_at[0]);
  Tensor& bias = *bias_step.info.inputs[1];
  bool assign_bias = false;
  if (bias.requires_grad) {
    require_shape(bias.data, 1, cols, "AddBiasOp.backward", "bias");
    require_grad_shape(bias, "AddBiasOp.backward", "bias");
    assign_bias = mark_written(bias_step.in_at[1]);
  }
  float* gx = a.grad.data();
  kernels::relu_grad_column_sums(a.data.data(), relu_step.info.output->grad.data(), gx,
                                 bias.requires_grad ? bias.grad.data() : nullptr, rows, cols,
                                 assign, assign_bias);
  Tensor& z = *bias_step.info.inputs[0];
  writes_.step = &bias_step;
  if (!z.requires_grad || !writes_.wanted(&z)) return;
  require_grad_shape(z, "AddBiasOp.backward", "input");
  kernels::copy_or_add(gx, z.grad.data(), rows * cols, mark_written(bias_step.in_at[0]));
}

}  // namespace velkor::core
