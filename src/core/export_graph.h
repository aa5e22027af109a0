// ExportGraph: one recorded forward pass described op by op, for writing the model in another
// format (the ONNX export in the bindings). It reads a tape's log; it writes no file format.
#pragma once

#include <cstddef>
#include <vector>

#include "autograd/op.h"
#include "autograd/tape.h"
#include "autograd/tensor.h"

namespace velkor::core {

struct ExportGraph {
  // Where a value that the pass reads or writes comes from.
  enum class Source {
    input,      // the pass's input
    parameter,  // one of the model's parameters
    constant,   // any other tensor no op wrote: pushed by the forward, or a layer's parameter
                // that the model does not list; its value at export time is what it stands for
    computed,   // written by a node
  };
  struct Value {
    const autograd::Tensor* tensor;
    Source source;
    int parameter = -1;  // parameter: its position in the model's parameter list
    int producer = -1;   // computed: the node that writes it
    int uses = 0;        // how many node inputs read it
  };

  // dense is a product whose result only its bias addition reads, fused with that addition;
  // activation is any kind of autograd/activations.h.
  enum class Kind { dense, matmul, add_bias, activation };
  struct Node {
    Kind kind;
    // Value indices. dense: x, weight, bias; matmul: x, weight; add_bias: x, bias;
    // activation: x.
    std::vector<int> inputs;
    int output;
    autograd::Activation activation = autograd::Activation::relu;  // activation: which
    float param = 0.0f;  // activation: its setting (leaky ReLU's slope)
  };

  std::vector<Value> values;  // the input first, then in order of first appearance
  std::vector<Node> nodes;    // in recording order
  int input = 0;              // value index of the input (always 0)
  int output = 0;             // value index of the pass's result
  bool output_depends_on_input = false;
  // The first logged op that is not a built-in one (a Python op); null when there is none. The
  // description is empty then: such an op's computation cannot be seen from here.
  const autograd::Op* unsupported = nullptr;

  // Describes `tape`'s log, recorded by one forward pass from `input` to `output` (no reset in
  // between). `params` is the model's parameter list. Throws std::runtime_error when one tensor
  // is written by two ops or an op writes the input: the log is then no single pass.
  static ExportGraph describe(const autograd::Tape& tape, const autograd::Tensor& input,
                              const autograd::Tensor& output,
                              const std::vector<autograd::Tensor*>& params);

  // At least the bytes the serialised graph takes: the stored values' float32 data (parameters
  // and constants that a node reads) plus a generous allowance for every value's and node's
  // names, shapes and attributes, so that a graph under a limit by this count is under it as
  // written.
  std::size_t serialised_bytes_bound() const;
};

// The most a protobuf message may hold, 2 GB - 1 byte (protobuf counts sizes in int32), and with
// it an ONNX model written as one message.
constexpr std::size_t kProtobufLimit = 2147483647;

// Throws std::length_error naming the sizes when `bytes` exceeds `limit` (kProtobufLimit; tests
// pass a small one): called before a graph is built, so that a model too large for one file is
// refused at once, not after the whole graph is built and copied.
void require_serialisable(std::size_t bytes, std::size_t limit = kProtobufLimit);

}  // namespace velkor::core
