// FusedReplay: an equivalent, faster replay of a traced tape whose log holds built-in ops only.
// Built once at trace time; JITGraph uses it in place of the tape's own walks. Not used (build
// returns null) when the log holds an op the engine cannot see through, such as a Python op.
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
  enum class Kind { matmul, add_bias, relu, leaky_relu };
  struct Step {
    Kind kind;
    autograd::Op* op;         // owned by the tape's log
    autograd::Tensor* out = nullptr;  // what the op writes
    bool fuse_next = false;   // add_bias: runs together with the ReLU that follows it
    bool fuse_prev = false;   // relu: ran with the add_bias before it (backward: runs it too)
    bool alias_output_grad = false;  // matmul: read the next add_bias's output gradient instead
    // Positions in tensors_ of the op's operands, in operands() order (what it reads, then
    // what it writes), resolved when the plan is built so that no batch looks a tensor up.
    std::size_t at[3] = {0, 0, 0};
    std::size_t out_at = 0;  // position of `out`
  };

  std::vector<Step> steps_;
  std::vector<autograd::Tensor*> tensors_;  // every tensor whose gradient the walk may write
  std::vector<char> written_;               // per tensors_ entry: gradient written this batch
  autograd::Tensor* output_ = nullptr;
  std::size_t output_at_ = 0;  // position of output_ in tensors_
  const autograd::Tape* tape_ = nullptr;
  std::size_t resets_ = 0;
  std::size_t op_count_ = 0;

  // Marks the gradient of the tensor at position `at` written this batch; true when it was not
  // written yet (the caller then assigns rather than adds).
  bool mark_written(std::size_t at);
  void forward_bias_relu(const Step& bias_step, const Step& relu_step);
  void backward_relu(const Step& relu_step, const Step* bias_step);
  void backward_bias(const Step& step);
  void bias_input_grad(const Step& step, const float* gy, autograd::Index n);
  void bias_grad(autograd::Tensor& bias, std::size_t bias_at, const float* gy,
                 autograd::Index rows, autograd::Index cols);
  void backward_matmul(const Step& step, const Step* bias_step);
  void backward_leaky_relu(const Step& step);
};

}  // namespace velkor::core
