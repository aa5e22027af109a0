// Module.export_onnx: the model's forward runs once on a recording tape, ExportGraph describes
// the log, and the onnx package (imported at call time, an optional dependency) builds, checks
// and serialises the graph; the engine's atomic writer puts the bytes on disk.
#include "bindings/onnx_export.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "autograd/tape.h"
#include "bindings/native_calls.h"
#include "bindings/numpy_conversions.h"
#include "bindings/pybind11_casters.h"
#include "bindings/type_name.h"
#include "core/export_graph.h"
#include "core/weight_file.h"

namespace py = pybind11;
using velkor::autograd::Tape;
using velkor::autograd::Tensor;
using velkor::core::ExportGraph;
using velkor::core::Module;

namespace lumarc::bindings {
namespace {

// Opset 13 is the first in which every op used here (Softmax above all) has today's meaning;
// 17 is the default because every ONNX Runtime since 1.12 (2022) runs it, on every platform.
constexpr int kMinOpset = 13;
constexpr int kDefaultOpset = 17;

// The onnx package, or an ImportError that says how to install it.
py::module_ import_onnx() {
  try {
    py::module_ onnx = py::module_::import("onnx");
    // Importing the submodule binds it as an attribute of the package, which is how build_model
    // reaches it. If this import fails with an ImportError, the user gets the same installation
    // hint.
    py::module_::import("onnx.numpy_helper");
    return onnx;
  } catch (py::error_already_set& e) {
    // A missing package raises ModuleNotFoundError, a subclass of ImportError, so it matches; any
    // other error raised while onnx loads goes on to the caller unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    // raise_from sets the Python error with the original as its cause, and the error_already_set
    // thrown below carries it out through C++.
    py::raise_from(e, PyExc_ImportError,
                   "Module.export_onnx needs the onnx package: pip install 'lumarc-core[onnx]' "
                   "(or pip install onnx==1.23.2)");
    throw py::error_already_set();
  }
}

// "DenseLayer, ReLULayer, LeakyReLULayer, ..." from the activation list.
std::string builtin_layers() {
  // The dense layer has no entry in the activation table, so it starts the list by hand; the rest
  // follows kActivations, and an activation added there appears in the message too.
  std::string names = "DenseLayer";
  for (const auto& kind : velkor::autograd::kActivations) names += std::string(", ") + kind.layer;
  return names;
}

void check_example(const py::array& example) {
  // float32 in this machine's byte order, which the engine's matrices use.
  if (!py::array_t<float>::check_(example)) {
    throw py::type_error("Module.export_onnx: example must be a float32 array, got " +
                         std::string(py::str(example.dtype())) +
                         "; convert it with example.astype(numpy.float32)");
  }
  // The dimension count is tested first because shape(0) itself throws on a 0-D array. Shapes (4,)
  // and (0, 4) are refused, (1, 4) passes; the feature count is not compared with the model here.
  if (example.ndim() != 2 || example.shape(0) < 1) {
    throw py::value_error(
        "Module.export_onnx: example must have one or more rows of the "
        "model's inputs (shape (rows, features)), got shape " +
        std::string(py::str(example.attr("shape"))));
  }
}

// Returns the opset to export with, both bounds included. The default goes through the same check:
// if the installed onnx knows opsets up to 15 only, passing None raises a ValueError naming 17
// instead of silently choosing an older one.
int checked_opset(const py::module_& onnx, std::optional<Integer<int>> opset) {
  const int newest = onnx.attr("defs").attr("onnx_opset_version")().cast<int>();
  const int chosen = opset ? opset->value : kDefaultOpset;
  if (chosen < kMinOpset || chosen > newest) {
    throw py::value_error("Module.export_onnx: opset must be from " + std::to_string(kMinOpset) +
                          " to " + std::to_string(newest) + " (the newest the installed onnx " +
                          "knows), got " + std::to_string(chosen));
  }
  return chosen;
}

// The ONNX model of one recorded pass. Values are named "input", "output", "parameters.I" (the
// model's parameters()[I]), "constant.K" and "t.K" (results inside the graph).
py::object build_model(const py::module_& onnx, const ExportGraph& g, const std::string& name,
                       int in_cols, int out_cols, bool softmax, int opset) {
  py::module_ helper = onnx.attr("helper");
  py::object from_array = onnx.attr("numpy_helper").attr("from_array");
  const py::object float_type = onnx.attr("TensorProto").attr("FLOAT");
  // The name "output" belongs to the last node of the graph, so when a Softmax follows, the
  // model's own result is called "logits".
  const std::string result = softmax ? "logits" : "output";

  // Indexed like g.values: nodes refer to their inputs and output by that index.
  std::vector<std::string> names(g.values.size());
  py::list initializers;
  int constants = 0;
  for (std::size_t v = 0; v < g.values.size(); ++v) {
    const ExportGraph::Value& value = g.values[v];
    switch (value.source) {
      case ExportGraph::Source::input:
        names[v] = "input";
        break;
      case ExportGraph::Source::parameter:
        names[v] = "parameters." + std::to_string(value.parameter);
        break;
      case ExportGraph::Source::constant:
        // Constants have their own counter while computed values use their index: input, constant,
        // computed, constant become "input", "constant.0", "t.2", "constant.1".
        names[v] = "constant." + std::to_string(constants++);
        break;
      case ExportGraph::Source::computed:
        names[v] = "t." + std::to_string(v);
        break;
    }
    const bool stored = value.source == ExportGraph::Source::parameter ||
                        value.source == ExportGraph::Source::constant;
    // Parameters and constants that no recorded node reads are left out of the file.
    if (stored && value.uses > 0) {
      initializers.append(from_array(py::cast(Matrix(value.tensor->data)), names[v]));
    }
  }
  // Done before the nodes are made, so the node that produces this value and any node that reads
  // it agree on the final name. When the model returns its input, the value must stay "input", and
  // an Identity node supplies the result below.
  if (g.output != g.input) names[static_cast<std::size_t>(g.output)] = result;

  py::list nodes;
  int count = 0;
  auto add_node = [&](const char* op_type, std::vector<std::string> inputs, std::string output,
                      py::kwargs attributes) {
    // make_node takes a sequence of outputs, hence the one-element tuple. The counter is shared by
    // all operator types, which keeps node names unique: Gemm_0, MatMul_1, Gemm_2.
    nodes.append(helper.attr("make_node")(op_type, py::cast(inputs), py::make_tuple(output),
                                          std::string(op_type) + "_" + std::to_string(count++),
                                          **attributes));
  };
  // ONNX requires a value to be produced before a node reads it, so the order of g.nodes is kept.
  for (const ExportGraph::Node& node : g.nodes) {
    std::vector<std::string> inputs;
    for (int v : node.inputs) inputs.push_back(names[static_cast<std::size_t>(v)]);
    const std::string& output = names[static_cast<std::size_t>(node.output)];
    switch (node.kind) {
      case ExportGraph::Kind::dense:
        // Without attributes Gemm computes A * B + C: no transposition, and both scale factors 1.
        add_node("Gemm", inputs, output, {});
        break;
      case ExportGraph::Kind::matmul:
        add_node("MatMul", inputs, output, {});
        break;
      case ExportGraph::Kind::add_bias:
        add_node("Add", inputs, output, {});
        break;
      case ExportGraph::Kind::activation: {
        // The ONNX operator and attribute of the kind's entry (autograd/activations.h).
        const velkor::autograd::ActivationInfo& about =
            velkor::autograd::activation_info(node.activation);
        py::kwargs setting;
        // Set only for kinds that have a parameter; for the others the operator gets no attribute.
        if (velkor::autograd::has_param(node.activation)) setting[about.param] = node.param;
        add_node(about.onnx, inputs, output, setting);
        break;
      }
    }
  }
  // A forward that returns its input unchanged.
  if (g.output == g.input) add_node("Identity", {"input"}, result, {});
  // Works on either result: "input" -> Identity -> "logits" -> Softmax -> "output" when the model
  // returned its input.
  if (softmax) {
    py::kwargs axis;
    axis["axis"] = 1;
    add_node("Softmax", {result}, "output", axis);
  }

  auto io = [&](const char* io_name, int cols) {
    // A string in the shape is a symbolic dimension, so the row count of the example does not fix
    // the batch size; the column count is fixed.
    return helper.attr("make_tensor_value_info")(io_name, float_type,
                                                 py::make_tuple("batch", cols));
  };
  py::list inputs, outputs;
  inputs.append(io("input", in_cols));
  outputs.append(io("output", out_cols));
  py::object graph = helper.attr("make_graph")(nodes, name, inputs, outputs, initializers);
  py::kwargs model_args;
  // The empty domain is ONNX's default operator set, the one all the nodes above come from.
  model_args["opset_imports"] = py::make_tuple(helper.attr("make_opsetid")("", opset));
  model_args["producer_name"] = "lumarc_core";
  // The IR version that goes with the opset, not the newest: older runtimes refuse newer IRs.
  return helper.attr("make_model_gen_version")(graph, **model_args);
}

void export_onnx(Module& self, const FilePath& path, const ExampleArray& example_arg, bool softmax,
                 std::optional<Integer<int>> opset) {
  const py::array& example = example_arg.array;
  // Checked before the import, so a bad example is reported even where onnx is not installed.
  check_example(example);
  py::module_ onnx = import_onnx();
  const int chosen_opset = checked_opset(onnx, opset);

  auto tape = std::make_shared<Tape>(true);
  const Matrix x = example.cast<Matrix>();
  Tensor* input = tape->alloc_tensor(x.rows(), x.cols(), false);
  input->data = x;
  // Compared after the pass: a changed count means forward reset the tape, so the log may not
  // describe the whole pass. The test comes before the log or the output is used.
  const std::size_t resets = tape->resets;
  Tensor* output = self.forward(*tape, *input);
  if (tape->resets != resets || !tape->record_ops) {
    throw py::value_error(
        "Module.export_onnx: the model's forward reset the tape or turned its "
        "recording off; the export needs the one pass it records");
  }

  const ExportGraph g = ExportGraph::describe(*tape, *input, *output, self.parameters());
  if (g.unsupported) {
    // g.unsupported is a plain pointer; the loop finds the tape's own handle to the same op, which
    // can be cast to Python to name its class.
    for (const auto& op : tape->ops) {
      if (op.get() != g.unsupported) continue;
      throw py::type_error("Module.export_onnx: the model runs a Python op (" +
                           type_name(py::cast(op)) + "); only the built-in layers (" +
                           builtin_layers() + ") can be exported to ONNX");
    }
  }
  if (!g.output_depends_on_input) {
    throw py::value_error(
        "Module.export_onnx: the model's output does not depend on its input "
        "tensor; its forward must compute from the tensor it is given with "
        "the built-in layers (a tensor it pushes itself, such as one made "
        "with NumPy, is a constant in the exported graph)");
  }

  // Before anything is built: protobuf would refuse the bytes only after all that work.
  velkor::core::require_serialisable(g.serialised_bytes_bound());
  // The graph is named after the Python class of the model, so a subclass appears under its own
  // name. The widths are those of the pass that just ran.
  py::object model = build_model(onnx, g, type_name(py::cast(&self)), static_cast<int>(x.cols()),
                                 static_cast<int>(output->data.cols()), softmax, chosen_opset);
  // The full check also runs shape inference, so an inconsistent graph raises here, before the
  // destination is touched.
  onnx.attr("checker").attr("check_model")(model, py::arg("full_check") = true);
  // Copied into a C++ string while the GIL is held, so the write below needs no Python object.
  const std::string bytes = model.attr("SerializeToString")().cast<std::string>();
  run_file_call([&] {
    // Scoped to the lambda: the GIL is held again before run_file_call sees the result or an
    // exception from the write.
    NativeCall native;  // the GIL is released while the file is written
    velkor::core::write_file_atomically(path.bytes, bytes, "ONNX file");
  });
}

}  // namespace

void def_export_onnx(ModuleClass& cls) {
  // softmax and opset come after kw_only and can be passed by name only; None arrives as an empty
  // optional, which checked_opset replaces with kDefaultOpset.
  cls.def("export_onnx", &export_onnx, py::arg("path"), py::arg("example"), py::kw_only(),
          py::arg("softmax") = false, py::arg("opset") = py::none(), initialized_args(), R"(
Export the model to an ONNX file, for ONNX Runtime and other ONNX tools.

Runs the model's forward once on example and writes the built-in ops it
records (dense and activation layers) as an ONNX graph whose float32
input "input" and output "output" have a dynamic batch dimension; the
parameters are stored in the file. Needs the onnx package
(pip install 'lumarc-core[onnx]').

Args:
  path: Destination path of the .onnx file, written atomically like the
    weight file: a failed export leaves an existing file as it was.
  example: float32 array of one or more rows with the model's input width.
  softmax: Append a Softmax over the classes (axis 1), for classifiers.
  opset: ONNX opset version, from 13 to the newest the installed onnx knows;
    None picks 17.

Raises:
  TypeError: The model runs a Python op, or example is not float32.
  ImportError: The onnx package is not installed.
)");
}

}  // namespace lumarc::bindings
