// FusedReplay: planning at trace time, then the forward and backward walks over the plan.
#include "core/fused_replay.h"

#include <unordered_map>

#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/gemm.h"
#include "autograd/ops/leaky_relu_op.h"
#include "autograd/ops/matmul_op.h"
#include "autograd/ops/relu_op.h"
#include "autograd/ops/shape_checks.h"
#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;
using autograd::Tensor;
using autograd::ops::AddBiasOp;
using autograd::ops::LeakyReLUOp;
using autograd::ops::MatMulOp;
using autograd::ops::ReLUOp;
using autograd::ops::require_grad_shape;
using autograd::ops::require_shape;

namespace {

// The tensors an op reads (first) and the one it writes (last).
std::vector<Tensor*> operands(autograd::Op* op) {
  if (auto* m = dynamic_cast<MatMulOp*>(op)) return {m->input, m->weight, m->output};
  if (auto* b = dynamic_cast<AddBiasOp*>(op)) return {b->input, b->bias, b->output};
  if (auto* r = dynamic_cast<ReLUOp*>(op)) return {r->input, r->output};
  if (auto* l = dynamic_cast<LeakyReLUOp*>(op)) return {l->input, l->output};
  return {};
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
    Step step{Kind::matmul, op.get()};
    if (dynamic_cast<MatMulOp*>(op.get())) {
      step.kind = Kind::matmul;
    } else if (dynamic_cast<AddBiasOp*>(op.get())) {
      step.kind = Kind::add_bias;
    } else if (dynamic_cast<ReLUOp*>(op.get())) {
      step.kind = Kind::relu;
    } else if (dynamic_cast<LeakyReLUOp*>(op.get())) {
      step.kind = Kind::leaky_relu;
    } else {
      return nullptr;  // a Python op (or any other): the tape's own walks
    }
    step.out = operands(op.get()).back();
    plan->steps_.push_back(step);
  }

  // Every tensor whose gradient the plain walks zero or write, and each step's operands'
  // positions among them.
  std::unordered_map<const Tensor*, std::size_t> index;
  auto add = [&](Tensor* t) {
    if (index.emplace(t, plan->tensors_.size()).second) plan->tensors_.push_back(t);
  };
  for (Tensor& t : tape.tensors) add(&t);
  for (Tensor* p : params) add(p);
  for (Step& s : plan->steps_) {
    const std::vector<Tensor*> ts = operands(s.op);
    for (std::size_t i = 0; i < ts.size(); ++i) {
      add(ts[i]);
      s.at[i] = index.at(ts[i]);
    }
    s.out_at = index.at(s.out);
  }
  add(output);
  plan->output_at_ = index.at(output);
  plan->written_.assign(plan->tensors_.size(), 0);

  // How many times each tensor is read by an op (a tensor read twice gets two contributions).
  std::vector<int> reads(plan->tensors_.size(), 0);
  for (const Step& s : plan->steps_) {
    const std::size_t read_count = operands(s.op).size() - 1;
    for (std::size_t i = 0; i < read_count; ++i) ++reads[s.at[i]];
  }
  for (std::size_t i = 0; i + 1 < plan->steps_.size(); ++i) {
    Step& s = plan->steps_[i];
    Step& next = plan->steps_[i + 1];
    const Tensor* mid = operands(s.op).back();
    if (mid == output || reads[s.out_at] != 1 || operands(next.op).front() != mid) {
      continue;
    }
    if (s.kind == Kind::add_bias && next.kind == Kind::relu) {
      s.fuse_next = true;
      next.fuse_prev = true;
    } else if (s.kind == Kind::matmul && next.kind == Kind::add_bias) {
      s.alias_output_grad = true;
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
  auto& add = static_cast<AddBiasOp&>(*bias_step.op);
  auto& relu = static_cast<ReLUOp&>(*relu_step.op);
  const Matrix& z = add.input->data;
  require_shape(add.bias->data, 1, z.cols(), "AddBiasOp.forward", "bias");
  add.output->ensure_shape(z.rows(), z.cols());
  relu.output->ensure_shape(z.rows(), z.cols());
  kernels::bias_relu(z.data(), add.bias->data.data(), add.output->data.data(),
                     relu.output->data.data(), z.rows(), z.cols());
}

// ---------------------------------------------------------------- backward

void FusedReplay::backward() {
  for (char& w : written_) w = 0;
  written_[output_at_] = 1;  // assigned by the loss
  for (std::size_t i = steps_.size(); i > 0; --i) {
    const Step& s = steps_[i - 1];
    // An output nothing contributed to has the zero gradient the plain walk would give it.
    if (s.out->requires_grad && mark_written(s.out_at)) s.out->grad.setZero();
    switch (s.kind) {
      case Kind::relu:
        if (s.fuse_prev) {
          backward_relu(s, &steps_[i - 2]);
          --i;  // the bias op ran with it
        } else {
          backward_relu(s, nullptr);
        }
        break;
      case Kind::add_bias:
        backward_bias(s);
        break;
      case Kind::matmul:
        backward_matmul(s, s.alias_output_grad ? &steps_[i] : nullptr);
        break;
      case Kind::leaky_relu:
        backward_leaky_relu(s);
        break;
    }
  }
  for (std::size_t i = 0; i < tensors_.size(); ++i) {
    if (!written_[i] && tensors_[i]->requires_grad) tensors_[i]->grad.setZero();
  }
}

// dA = dH where A > 0 (else 0); with the bias op fused in, db += column sums of dA in the same
// pass, then the bias op's input gradient.
void FusedReplay::backward_relu(const Step& relu_step, const Step* bias_step) {
  auto& relu = static_cast<ReLUOp&>(*relu_step.op);
  Tensor& a = *relu.input;
  if (!a.requires_grad) {
    if (bias_step) backward_bias(*bias_step);
    return;
  }
  const Index rows = a.data.rows();
  const Index cols = a.data.cols();
  require_shape(relu.output->grad, rows, cols, "ReLUOp.backward", "output gradient");
  require_grad_shape(a, "ReLUOp.backward", "input");
  const bool assign = mark_written(relu_step.at[0]);
  Tensor* bias = nullptr;
  bool assign_bias = false;
  if (bias_step) {
    auto& add = static_cast<AddBiasOp&>(*bias_step->op);
    if (add.bias->requires_grad) {
      bias = add.bias;
      require_shape(bias->data, 1, cols, "AddBiasOp.backward", "bias");
      require_grad_shape(*bias, "AddBiasOp.backward", "bias");
      assign_bias = mark_written(bias_step->at[1]);
    }
  }
  float* gx = a.grad.data();
  kernels::relu_grad_column_sums(a.data.data(), relu.output->grad.data(), gx,
                                 bias ? bias->grad.data() : nullptr, rows, cols, assign,
                                 assign_bias);
  if (bias_step) bias_input_grad(*bias_step, gx, rows * cols);
}

// The bias op's dX += dY (dY: n elements at gy), unless the product below reads dY itself.
void FusedReplay::bias_input_grad(const Step& step, const float* gy, Index n) {
  Tensor& z = *static_cast<AddBiasOp&>(*step.op).input;
  if (!z.requires_grad) return;
  const std::size_t k = static_cast<std::size_t>(&step - steps_.data());
  if (k > 0 && steps_[k - 1].alias_output_grad) {
    mark_written(step.at[0]);  // stands for the gradient the product reads in its place
    return;
  }
  require_grad_shape(z, "AddBiasOp.backward", "input");
  kernels::copy_or_add(gy, z.grad.data(), n, mark_written(step.at[0]));
}

// Column sums of dY (rows x cols at gy) into the bias gradient.
void FusedReplay::bias_grad(Tensor& bias, std::size_t bias_at, const float* gy, Index rows,
                            Index cols) {
  require_shape(bias.data, 1, cols, "AddBiasOp.backward", "bias");
  require_grad_shape(bias, "AddBiasOp.backward", "bias");
  const bool assign = mark_written(bias_at);
  kernels::column_sums(gy, bias.grad.data(), rows, cols, assign);
}

void FusedReplay::backward_bias(const Step& step) {
  auto& add = static_cast<AddBiasOp&>(*step.op);
  if (!add.input->requires_grad && !add.bias->requires_grad) return;
  const Index rows = add.input->data.rows();
  const Index cols = add.input->data.cols();
  const Matrix& g = add.output->grad;
  require_shape(g, rows, cols, "AddBiasOp.backward", "output gradient");
  bias_input_grad(step, g.data(), rows * cols);
  if (add.bias->requires_grad) bias_grad(*add.bias, step.at[1], g.data(), rows, cols);
}

// dX = dY W^T and dW = X^T dY, each assigned (beta = 0) when it is the first contribution.
void FusedReplay::backward_matmul(const Step& step, const Step* bias_step) {
  auto& mm = static_cast<MatMulOp&>(*step.op);
  const bool to_input = mm.input->requires_grad;
  const bool to_weight = mm.weight->requires_grad;
  if (!to_input && !to_weight) return;
  const Matrix& x = mm.input->data;
  const Matrix& w = mm.weight->data;
  // Aliased: the bias op above is this product output's only reader, so dY is its dY.
  const Matrix& g = bias_step && mm.output->requires_grad
                        ? static_cast<AddBiasOp&>(*bias_step->op).output->grad
                        : mm.output->grad;
  if (x.cols() != w.rows()) {
    throw std::runtime_error("MatMulOp.backward: input is " + autograd::shape_text(x) +
                             " but weight is " + autograd::shape_text(w) +
                             "; input columns must equal weight rows");
  }
  require_shape(g, x.rows(), w.cols(), "MatMulOp.backward", "output gradient");
  if (to_input) {
    require_grad_shape(*mm.input, "MatMulOp.backward", "input");
    autograd::ops::product_bt(g, w, mm.input->grad, !mark_written(step.at[0]));
  }
  if (to_weight) {
    require_grad_shape(*mm.weight, "MatMulOp.backward", "weight");
    autograd::ops::product_at(x, g, mm.weight->grad, !mark_written(step.at[1]));
  }
}

void FusedReplay::backward_leaky_relu(const Step& step) {
  auto& op = static_cast<LeakyReLUOp&>(*step.op);
  Tensor& in = *op.input;
  if (!in.requires_grad) return;
  const Matrix& x = in.data;
  require_shape(op.output->grad, x.rows(), x.cols(), "LeakyReLUOp.backward", "output gradient");
  require_grad_shape(in, "LeakyReLUOp.backward", "input");
  kernels::leaky_relu_grad(x.data(), op.output->grad.data(), in.grad.data(), x.size(), op.alpha,
                           mark_written(step.at[0]));
}

}  // namespace velkor::core
