// Tape arena allocation, recording and the forward and backward walks over the log.
#include "autograd/tape.h"

#include <stdexcept>

namespace velkor::autograd {

Tape::Tape(bool record_ops_) : record_ops(record_ops_) { ops.reserve(kReservedOps); }

Tape::~Tape() {
  ops.clear();
  holds.clear();
}

Tensor* Tape::alloc_tensor(Index rows, Index cols, bool requires_grad) {
  if (rows < 0 || cols < 0) {
    throw std::invalid_argument("alloc_tensor: shape " + shape_text(rows, cols) +
                                " has a negative dimension");
  }
  const bool flag = requires_grad && record_ops;
  if (cursor < tensors.size()) {
    Tensor& slot = tensors[cursor];
    reshape(slot.data, rows, cols);
    if (flag) {
      reshape(slot.grad, rows, cols);
      slot.grad.setZero();
    }
    slot.requires_grad = flag;
    ++cursor;
    return &slot;
  }
  // Built before the append so that a failed allocation leaves the arena as it was.
  Matrix value(rows, cols);
  tensors.emplace_back(std::move(value), flag);
  ++cursor;
  return &tensors.back();
}

Tensor* Tape::push_tensor(const Matrix& data, bool requires_grad) {
  Tensor* t = alloc_tensor(data.rows(), data.cols(), requires_grad);
  t->data = data;
  return t;
}

void Tape::record_op(std::shared_ptr<Op> op) {
  if (record_ops) ops.push_back(std::move(op));
}

// Both walks index the log afresh and hold their own share of the running op: a Python op may
// record onto or reset this very tape while it runs, which would invalidate iterators and
// could release the op under its own feet. Ops recorded during a walk are not part of it, and
// a reset ends it.
void Tape::backward() {
  const std::size_t generation = resets;
  for (std::size_t i = ops.size(); i > 0 && resets == generation; --i) {
    std::shared_ptr<Op> op = ops[i - 1];
    op->backward();
  }
}

void Tape::replay_forward() {
  const std::size_t generation = resets;
  const std::size_t n = ops.size();
  for (std::size_t i = 0; i < n && resets == generation; ++i) {
    std::shared_ptr<Op> op = ops[i];
    op->forward();
  }
  for (Tensor& t : tensors) {
    if (!t.requires_grad) continue;
    if (grad_fits(t)) continue;
    reshape(t.grad, t.data.rows(), t.data.cols());
    t.grad.setZero();
  }
}

void Tape::zero_grad() {
  for (Tensor& t : tensors) t.zero_grad();
}

void Tape::reset() {
  for (auto& op : ops) op.reset();  // release in recording order
  ops.clear();
  holds.clear();
  cursor = 0;
  ++resets;
}

bool Tape::owns(const Tensor* t) const {
  for (const Tensor& slot : tensors) {
    if (&slot == t) return true;
  }
  return false;
}

}  // namespace velkor::autograd
