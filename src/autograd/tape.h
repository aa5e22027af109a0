// Tape: the arena that owns a pass's tensors and the log of the ops that produced them.
// Not a graph builder: ops run when they are created; the log only replays them.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velkor::autograd {

// enable_shared_from_this lets code that only holds a reference (the model trampoline) hand out
// a share, so a tape given to Python stays valid for as long as Python keeps it.
class Tape : public std::enable_shared_from_this<Tape> {
 public:
  // Room for this many op handles is reserved in `ops` by every tape at construction, so that
  // recording a graph of up to that many ops never reallocates the log, and reset() keeps it.
  // That is about 160 KB (a 16-byte handle each) for every tape, a non-recording one such as
  // predict's included: the fixed price of a log that a trace never has to grow.
  static constexpr std::size_t kReservedOps = 10000;

  // A deque never moves its elements when it grows: pointers to arena tensors stay valid, at
  // the same address, until the tape is destroyed. Ops and Python wrappers rely on that.
  std::deque<Tensor> tensors;
  std::size_t cursor = 0;  // next slot alloc_tensor hands out
  std::vector<std::shared_ptr<Op>> ops;
  bool record_ops = true;
  // Counts resets; a walk over the log ends when an op resets the tape under it.
  std::size_t resets = 0;
  // Objects the recorded pass relies on beyond the arena (such as the owner of an input that
  // came from elsewhere); released by reset and destruction, after the ops.
  std::vector<std::shared_ptr<const void>> holds;

  explicit Tape(bool record_ops = true);
  ~Tape();  // releases the ops, then what they relied on, then the tensors
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;

  // Takes the next slot, shaped rows x cols. A reused slot keeps its old values; its gradient
  // is zeroed when the tensor requires gradients. A tape that does not record never hands out
  // a tensor that requires gradients.
  Tensor* alloc_tensor(Index rows, Index cols, bool requires_grad);
  // alloc_tensor with the shape of `data`, then a copy of `data` into the value.
  Tensor* push_tensor(const Matrix& data, bool requires_grad);
  // Appends the op to the log when recording; otherwise drops it. Never runs it.
  void record_op(std::shared_ptr<Op> op);

  void backward();  // every logged op's backward, newest first
  // Every logged op's forward, oldest first; then every arena tensor that requires gradients and
  // whose value changed shape without its gradient (an op written in Python that assigned a
  // value of a smaller last batch) gets a zero gradient of its value's shape, as the built-in
  // ops give their outputs.
  void replay_forward();
  void zero_grad();  // zero_grad on every arena tensor, in use or not
  void reset();      // releases the logged ops and rewinds the arena; keeps the tensors

  // Whether `t` is one of this tape's arena tensors.
  bool owns(const Tensor* t) const;
};

}  // namespace velkor::autograd
