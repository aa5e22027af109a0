// FusedReplay: an equivalent, faster replay of a traced tape whose log holds built-in ops only.
// Built once at trace time from what each op says it is (Op::info); JITGraph uses it in place of
// the tape's own walks. Not used (build returns null) when the log holds an op the engine cannot
// see through, such as a Python op. Every op runs its own forward and backward (the backward in
// its assign-or-add form); only the fusions below are written here.
//
// What it saves over the plain walks, with the same arithmetic on every element:
// - no zeroing pass: the first contribution to a gradient in a batch assigns it (products with
//   beta = 0), later ones add;
// - a bias op followed by a ReLU runs as one pass forward, and backward the ReLU mask, the bias
//   gradient and the gradient below run as one pass;
// - the product under a bias op reads the bias op's output gradient directly: the gradient of
//   the product's output (a tensor nothing else reads) is not written.
// Gradients of tape tensors that receive no contribution are zeroed at the end of the backward
// walk, so after a batch every gradient the plain walks write holds what they would hold, except
// that of a product output under a bias op.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "autograd/tape.h"

namespace velkor::core {

class FusedReplay {
 public:
  // Plans the replay of `tape`'s log, whose forward result is `output` (its gradient is assigned
  // by the loss before backward); `params` are the trained parameters. Null when any op is not
  // a built-in one.
  static std::unique_ptr<FusedReplay> build(autograd::Tape& tape, autograd::Tensor* output,
                                            const std::vector<autograd::Tensor*>& params);

  // Whether the tape still holds the log this plan was built from: a reset or an op recorded
  // since (from Python) sends replay back to the tape's own walks.
  bool matches(const autograd::Tape& tape) const;

  void forward();   // as tape.replay_forward()
  void backward();  // as tape.backward() after zeroing every gradient but the output's

 private:
  struct Step {
    autograd::Op* op;        // owned by the tape's log
    autograd::OpInfo info;   // what it reads and writes
    bool fuse_next = false;  // add_bias: runs together with the ReLU that follows it
    bool fuse_prev = false;  // relu: ran with the add_bias before it (backward: runs it too)
    bool alias_output_grad = false;  // matmul: read the next add_bias's output gradient instead
    // Positions in tensors_ of what the op reads and writes, resolved when the plan is built so
    // that no batch looks a tensor up.
    std::size_t in_at[2] = {0, 0};
    std::size_t out_at = 0;
  };
  // Each op's own backward writes through this: the first contribution to a gradient in a
  // batch assigns, later ones add, and an aliased product output is read, never written.
  class Writes final : public autograd::GradientWrites {
   public:
    explicit Writes(FusedReplay& plan) : plan_(plan) {}
    bool assign(const autograd::Tensor* t) override { return plan_.mark_written(position(t)); }
    bool wanted(const autograd::Tensor* t) override;
    const autograd::Matrix& output_grad(const autograd::Tensor& output) override;
    const Step* step = nullptr;                        // the step whose op runs
    const autograd::Tensor* product_output = nullptr;  // set while an aliased product runs
    const autograd::Tensor* bias_output = nullptr;     // whose gradient it reads instead

   private:
    // `t`'s position, among the running step's operands (one or two comparisons).
    std::size_t position(const autograd::Tensor* t) const;
    FusedReplay& plan_;
  };

  std::vector<Step> steps_;
  std::vector<autograd::Tensor*> tensors_;  // every tensor whose gradient the walk may write
  std::vector<char> written_;               // per tensors_ entry: gradient written this batch
  std::vector<char> aliased_;               // per tensors_ entry: a product output under a bias
  autograd::Tensor* output_ = nullptr;
  std::size_t output_at_ = 0;  // position of output_ in tensors_
  const autograd::Tape* tape_ = nullptr;
  std::size_t resets_ = 0;
  std::size_t op_count_ = 0;
  Writes writes_{*this};

  // Marks the gradient of the tensor at position `at` written this batch; true when it was not
  // written yet (the caller then assigns rather than adds).
  bool mark_written(std::size_t at);
  void forward_bias_relu(const Step& bias_step, const Step& relu_step);
  void backward_bias_relu(const Step& relu_step, const Step& bias_step);
};

}  // namespace velkor::core
