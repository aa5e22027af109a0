// ExportGraph: what the ONNX export reads from a recorded pass (values by source, nodes, the
// fusion of a dense layer's product with its bias addition, dependence on the input), and the
// atomic writer the export writes its bytes with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/ops/add_bias_op.h"
#include "autograd/ops/matmul_op.h"
#include "autograd/tape.h"
#include "core/export_graph.h"
#include "core/weight_file.h"
#include "layers/activation.h"
#include "layers/dense_layer.h"
#include "sequential_model.h"

namespace {

using velkor::autograd::Matrix;
using velkor::autograd::Tape;
using velkor::autograd::Tensor;
using velkor::core::ExportGraph;
using velkor::layers::DenseLayer;
using velkor::layers::LeakyReLULayer;
using velkor::layers::ReLULayer;
using Kind = ExportGraph::Kind;
using Source = ExportGraph::Source;

// An op the export cannot see through, standing in for a Python op.
struct OpaqueOp : velkor::autograd::Op {
  // Both bodies can stay empty because the tests record this op without running it.
  void forward() override {}
  void backward() override {}
};

// Reduces the nodes to their kinds, in order, so that one comparison checks both their number and
// their sequence.
std::vector<Kind> kinds(const ExportGraph& g) {
  std::vector<Kind> out;
  for (const auto& node : g.nodes) out.push_back(node.kind);
  return out;
}

// The product and bias addition of a dense layer come out as one node, so four layers must give
// four nodes. The two activations differ in kind, and the slope 0.25 has to travel with the first
// of them.
TEST(ExportGraph, DenseLayersFuseAndActivationsKeepTheirSlope) {
  lumarc::testing::Sequential model;
  // Kept in a variable because the test later compares the address of its weight with the tensor
  // the graph refers to.
  auto first = std::make_shared<DenseLayer>(3, 4);
  model.add_module(first);
  model.add_module(std::make_shared<LeakyReLULayer>(0.25f));
  model.add_module(std::make_shared<DenseLayer>(4, 2));
  model.add_module(std::make_shared<ReLULayer>());
  Tape tape(true);
  Tensor* x = tape.push_tensor(Matrix::Ones(5, 3), false);
  Tensor* y = model.forward(tape, *x);

  // The order of the parameter list decides the parameter numbers in the graph: the first layer's
  // weight and bias are 0 and 1, so the second layer's weight is 2.
  const ExportGraph g = ExportGraph::describe(tape, *x, *y, model.parameters());
  EXPECT_EQ(g.unsupported, nullptr);
  ASSERT_EQ(kinds(g),
            (std::vector<Kind>{Kind::dense, Kind::activation, Kind::dense, Kind::activation}));
  EXPECT_EQ(g.nodes[1].activation, velkor::autograd::Activation::leaky_relu);
  EXPECT_FLOAT_EQ(g.nodes[1].param, 0.25f);
  EXPECT_EQ(g.nodes[3].activation, velkor::autograd::Activation::relu);
  // x, weight, bias of the first layer: the input and parameters 0 and 1.
  const auto& in = g.nodes[0].inputs;
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0], g.input);
  EXPECT_EQ(g.values[in[1]].source, Source::parameter);
  EXPECT_EQ(g.values[in[1]].parameter, 0);
  EXPECT_EQ(g.values[in[1]].tensor, &first->weight);
  EXPECT_EQ(g.values[in[2]].parameter, 1);
  EXPECT_EQ(g.values[g.nodes[2].inputs[1]].parameter, 2);
  // Each node reads the one before it; the last one writes the output.
  for (std::size_t i = 1; i < g.nodes.size(); ++i) {
    EXPECT_EQ(g.nodes[i].inputs[0], g.nodes[i - 1].output);
    // A value's producer is the position of its node in g.nodes, which ties the two lists together
    // in both directions.
    EXPECT_EQ(g.values[g.nodes[i - 1].output].producer, static_cast<int>(i - 1));
  }
  EXPECT_EQ(g.nodes.back().output, g.output);
  EXPECT_TRUE(g.output_depends_on_input);
}

TEST(ExportGraph, ASharedLayerIsOneParameterReadTwice) {
  // The layer is square, 3 to 3, so its output can be fed to it again.
  auto shared = std::make_shared<DenseLayer>(3, 3);
  lumarc::testing::Sequential model;
  model.add_module(shared);
  model.add_module(std::make_shared<ReLULayer>());
  model.add_module(shared);
  Tape tape(true);
  Tensor* x = tape.push_tensor(Matrix::Ones(2, 3), false);
  Tensor* y = model.forward(tape, *x);

  const ExportGraph g = ExportGraph::describe(tape, *x, *y, model.parameters());
  ASSERT_EQ(kinds(g), (std::vector<Kind>{Kind::dense, Kind::activation, Kind::dense}));
  // Equal indices mean that both nodes refer to one value, so the weight appears once in the graph
  // however often it is read.
  EXPECT_EQ(g.nodes[0].inputs[1], g.nodes[2].inputs[1]);
  EXPECT_EQ(g.values[g.nodes[0].inputs[1]].uses, 2);
  EXPECT_EQ(g.values[g.nodes[0].inputs[1]].parameter, 0);  // the first place it is listed
}

// Fusing the product with one addition would hide z, which the other addition still reads. A use
// count of 2 on z is what sets this pass apart from a plain dense layer.
TEST(ExportGraph, AProductReadElsewhereStaysAMatMulAndAnAdd) {
  auto layer = std::make_shared<DenseLayer>(3, 2);
  Tape tape(true);
  Tensor* x = tape.push_tensor(Matrix::Ones(2, 3), false);
  Tensor* z = tape.alloc_tensor(2, 2, false);
  Tensor* y = tape.alloc_tensor(2, 2, false);
  Tensor* w = tape.alloc_tensor(2, 2, false);
  // The ops are recorded by hand and not run, since the description depends on how the tensors are
  // connected and not on their numbers.
  tape.record_op(std::make_shared<velkor::autograd::ops::MatMulOp>(x, &layer->weight, z));
  tape.record_op(std::make_shared<velkor::autograd::ops::AddBiasOp>(z, &layer->bias, y));
  tape.record_op(std::make_shared<velkor::autograd::ops::AddBiasOp>(z, &layer->bias, w));

  // The result asked for is y, yet the addition that writes w is described too: nodes follow the
  // log, whether or not the output needs them.
  const ExportGraph g = ExportGraph::describe(tape, *x, *y, layer->parameters());
  EXPECT_EQ(kinds(g), (std::vector<Kind>{Kind::matmul, Kind::add_bias, Kind::add_bias}));
  EXPECT_EQ(g.values[g.nodes[0].output].uses, 2);
  EXPECT_EQ(g.nodes[1].output, g.output);

  // Nor is a product that is itself the result fused.
  const ExportGraph product_only = ExportGraph::describe(tape, *x, *z, layer->parameters());
  EXPECT_EQ(kinds(product_only)[0], Kind::matmul);
}

// Two separate passes share one tape, one starting at x and one at a tensor pushed beside it.
// Choosing which result to describe is enough to change whether the output depends on the input.
TEST(ExportGraph, OtherTensorsAreConstantsAndDoNotMakeTheOutputDependOnTheInput) {
  DenseLayer listed(3, 2), unlisted(3, 2);
  Tape tape(true);
  Tensor* x = tape.push_tensor(Matrix::Ones(2, 3), false);
  Tensor* pushed = tape.push_tensor(Matrix::Ones(2, 3), false);
  Tensor* from_x = listed.forward(tape, *x);
  Tensor* from_pushed = unlisted.forward(tape, *pushed);

  const ExportGraph g = ExportGraph::describe(tape, *x, *from_pushed, listed.parameters());
  // Both passes are in the log, so node 0 is the one from x and node 1 the one whose result is
  // described.
  ASSERT_EQ(g.nodes.size(), 2u);
  const auto& reads = g.nodes[1].inputs;
  EXPECT_EQ(g.values[reads[0]].source, Source::constant);  // pushed by the forward
  EXPECT_EQ(g.values[reads[1]].source, Source::constant);  // a layer the model does not list
  EXPECT_EQ(g.values[reads[1]].parameter, -1);
  EXPECT_FALSE(g.output_depends_on_input);
  const ExportGraph from_input = ExportGraph::describe(tape, *x, *from_x, listed.parameters());
  EXPECT_TRUE(from_input.output_depends_on_input);

  // A pass that returns its input: no node, and the output is the input.
  Tape empty(true);
  Tensor* alone = empty.push_tensor(Matrix::Ones(1, 3), false);
  const ExportGraph identity = ExportGraph::describe(empty, *alone, *alone, {});
  EXPECT_TRUE(identity.nodes.empty());
  EXPECT_EQ(identity.output, identity.input);
  EXPECT_TRUE(identity.output_depends_on_input);
}

// The opaque ops come after y and have no tensors, so y does not need them, but their presence in
// the log is enough to refuse it. The dense layer recorded before them is not reported either, so
// a caller has to look at unsupported before using the nodes.
TEST(ExportGraph, NamesTheFirstOpItCannotSeeThroughAndDescribesNothing) {
  DenseLayer layer(3, 2);
  Tape tape(true);
  Tensor* x = tape.push_tensor(Matrix::Ones(2, 3), false);
  Tensor* y = layer.forward(tape, *x);
  // Held in a variable so that the pointer reported can be told from that of the second opaque op.
  auto opaque = std::make_shared<OpaqueOp>();
  tape.record_op(opaque);
  tape.record_op(std::make_shared<OpaqueOp>());

  const ExportGraph g = ExportGraph::describe(tape, *x, *y, layer.parameters());
  EXPECT_EQ(g.unsupported, opaque.get());
  EXPECT_TRUE(g.nodes.empty());
}

TEST(ExportGraph, RefusesALogThatIsNotOnePass) {
  // What a forward that resets its tape leaves: an op writing a tensor read before it.
  DenseLayer layer(3, 3);
  Tape tape(true);
  Tensor* x = tape.push_tensor(Matrix::Ones(2, 3), false);
  Tensor* y = tape.alloc_tensor(2, 3, false);
  // The operands are turned round: the op reads y, which nothing has written, and writes x, the
  // declared input. The shapes still fit, 2x3 times 3x3 into 2x3, so the order is what must cause
  // the throw.
  tape.record_op(std::make_shared<velkor::autograd::ops::MatMulOp>(y, &layer.weight, x));
  EXPECT_THROW(ExportGraph::describe(tape, *x, *y, layer.parameters()), std::runtime_error);
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, which then fails the comparison in the caller.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ExportGraph, SizeBoundCoversTheStoredValuesAndTheLimitIsCheckedFirst) {
  Tape tape(true);
  auto model = std::make_shared<lumarc::testing::Sequential>();
  model->add_module(std::make_shared<DenseLayer>(30, 20));
  model->add_module(std::make_shared<ReLULayer>());
  Tensor* x = tape.push_tensor(Matrix::Ones(2, 30), false);
  Tensor* y = model->forward(tape, *x);
  const ExportGraph g = ExportGraph::describe(tape, *x, *y, model->parameters());
  // The layer holds 600 weights and 20 biases, 620 floats or 2480 bytes. The bound may not fall
  // below that, and must stay under 2480 + 131072 = 133552.
  const std::size_t stored = sizeof(float) * (30 * 20 + 20);
  EXPECT_GE(g.serialised_bytes_bound(), stored);
  EXPECT_LT(g.serialised_bytes_bound(), stored + 128 * 1024);  // an allowance, not a multiple

  EXPECT_NO_THROW(velkor::core::require_serialisable(velkor::core::kProtobufLimit));
  // The limit is inclusive: 2400 against 2400 passes, and one byte more throws. The check takes
  // plain sizes, so testing it needs no huge model.
  EXPECT_NO_THROW(velkor::core::require_serialisable(2400, 2400));
  try {
    velkor::core::require_serialisable(2401, 2400);
    FAIL() << "a graph over the limit was let through";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(),
                 "Module.export_onnx: the model takes about 2401 bytes as an ONNX graph, more "
                 "than the 2400 that one ONNX file can hold (the limit of a protobuf message); "
                 "nothing was built or written (the weight file, save_weights, has no such "
                 "limit)");
  }
  EXPECT_EQ(velkor::core::kProtobufLimit, 2147483647u);
}

TEST(WriteFileAtomically, ReplacesTheFileAndNamesItsKindInErrors) {
  // The process id in the name keeps test processes running at the same time from writing to one
  // another's file.
  const std::string path =
      ::testing::TempDir() + "export_graph_test_" + std::to_string(::getpid()) + ".bin";
  // The explicit length keeps the zero byte and what follows it; without it the string would end
  // after the first letter.
  const std::string bytes("a\0b\xff", 4);
  velkor::core::write_file_atomically(path, bytes, "ONNX file");
  EXPECT_EQ(read_all(path), bytes);
  // A second write to the same path must leave the new content alone, with nothing of the old
  // bytes before or after it.
  velkor::core::write_file_atomically(path, "shorter", "ONNX file");
  EXPECT_EQ(read_all(path), "shorter");

  // A folder in the way: the message names the kind of file, and nothing is left behind.
  const std::string folder = path + ".d";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  try {
    velkor::core::write_file_atomically(folder, bytes, "ONNX file");
    FAIL() << "a folder was overwritten";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write ONNX file " + folder + ": it exists and is not a regular file");
  }
  ::rmdir(folder.c_str());
  std::remove(path.c_str());
}

}  // namespace
