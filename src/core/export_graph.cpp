// ExportGraph: reading a tape's log into values and nodes, and fusing each dense layer's product
// with its bias addition.
#include "core/export_graph.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace velkor::core {

using autograd::OpInfo;
using autograd::Tensor;

namespace {

// A logged op as it describes itself: what it reads and what it writes.
struct Operands {
  ExportGraph::Kind kind;
  std::vector<const Tensor*> inputs;
  const Tensor* output;
  autograd::Activation activation = autograd::Activation::relu;
  float param = 0.0f;
};

bool read_op(const autograd::Op* op, Operands& out) {
  using Kind = ExportGraph::Kind;
  const OpInfo info = op->info();
  switch (info.role) {
    case OpInfo::Role::opaque:
      return false;
    case OpInfo::Role::matmul:
      out.kind = Kind::matmul;
      break;
    case OpInfo::Role::add_bias:
      out.kind = Kind::add_bias;
      break;
    case OpInfo::Role::activation:
      out.kind = Kind::activation;
      break;
  }
  out.inputs.assign(info.inputs, info.inputs + info.input_count);
  out.output = info.output;
  out.activation = info.activation;
  out.param = info.param;
  return true;
}

}  // namespace

ExportGraph ExportGraph::describe(const autograd::Tape& tape, const Tensor& input,
                                  const Tensor& output, const std::vector<Tensor*>& params) {
  ExportGraph g;
  std::vector<Operands> ops(tape.ops.size());
  for (std::size_t i = 0; i < tape.ops.size(); ++i) {
    if (!read_op(tape.ops[i].get(), ops[i])) {
      g.unsupported = tape.ops[i].get();
      return g;
    }
  }

  std::unordered_map<const Tensor*, int> position;  // a parameter listed twice: its first place
  for (std::size_t i = 0; i < params.size(); ++i) position.emplace(params[i], static_cast<int>(i));
  std::unordered_map<const Tensor*, int> index;  // tensor -> value
  auto value_of = [&](const Tensor* t) {
    auto [it, added] = index.emplace(t, static_cast<int>(g.values.size()));
    if (added) {
      Value v{t, Source::constant};
      if (t == &input) {
        v.source = Source::input;
      } else if (auto p = position.find(t); p != position.end()) {
        v.source = Source::parameter;
        v.parameter = p->second;
      }
      g.values.push_back(v);
    }
    return it->second;
  };
  g.input = value_of(&input);

  std::vector<int> last_reader;  // per value: the last node that reads it (-1: none)
  for (const Operands& op : ops) {
    Node node{op.kind, {}, 0, op.activation, op.param};
    for (const Tensor* t : op.inputs) {
      const int v = value_of(t);
      ++g.values[v].uses;
      last_reader.resize(g.values.size(), -1);
      last_reader[v] = static_cast<int>(g.nodes.size());
      node.inputs.push_back(v);
    }
    if (index.count(op.output)) {
      throw std::runtime_error(
          "export: a tensor is written by two ops, or an op writes a tensor "
          "read before it; the log is not one forward pass");
    }
    node.output = value_of(op.output);
    Value& written = g.values[node.output];
    written.source = Source::computed;
    written.parameter = -1;
    written.producer = static_cast<int>(g.nodes.size());
    g.nodes.push_back(std::move(node));
  }
  g.output = value_of(&output);
  last_reader.resize(g.values.size(), -1);

  // A product read only by a bias addition (as its x) becomes one dense node in the addition's
  // place; the product's own result then disappears from the graph.
  std::vector<char> dropped(g.nodes.size(), 0);
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& product = g.nodes[i];
    const int z = product.output;
    if (product.kind != Kind::matmul || product.output == g.output) continue;
    if (g.values[z].uses != 1) continue;
    Node& add = g.nodes[last_reader[z]];
    if (add.kind != Kind::add_bias || add.inputs[0] != product.output) continue;
    add = Node{Kind::dense, {product.inputs[0], product.inputs[1], add.inputs[1]}, add.output};
    g.values[z].uses = 0;
    g.values[z].producer = -1;
    dropped[i] = 1;
  }
  std::vector<Node> kept;
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    if (dropped[i]) continue;
    g.values[g.nodes[i].output].producer = static_cast<int>(kept.size());
    kept.push_back(std::move(g.nodes[i]));
  }
  g.nodes = std::move(kept);

  std::vector<char> depends(g.values.size(), 0);
  depends[g.input] = 1;
  for (const Node& node : g.nodes) {
    for (int v : node.inputs) depends[node.output] |= depends[v];
  }
  g.output_depends_on_input = depends[g.output] != 0;
  return g;
}

std::size_t ExportGraph::serialised_bytes_bound() const {
  // A value's name, type and shape, or a node's name, type, inputs, output and attribute, take
  // far less than this many bytes; so do the graph's and the model's own fields.
  constexpr std::size_t kPerEntry = 1024;
  constexpr std::size_t kPerModel = 64 * 1024;
  std::size_t bytes = kPerModel + kPerEntry * (values.size() + nodes.size());
  for (const Value& v : values) {
    const bool stored = v.source == Source::parameter || v.source == Source::constant;
    if (stored && v.uses > 0) {
      bytes += sizeof(float) * static_cast<std::size_t>(v.tensor->data.size());
    }
  }
  return bytes;
}

void require_serialisable(std::size_t bytes, std::size_t limit) {
  if (bytes <= limit) return;
  throw std::length_error(
      "Module.export_onnx: the model takes about " + std::to_string(bytes) +
      " bytes as an ONNX graph, more than the " + std::to_string(limit) +
      " that one ONNX file can hold (the limit of a protobuf message); nothing was built or "
      "written (the weight file, save_weights, has no such limit)");
}

}  // namespace velkor::core
