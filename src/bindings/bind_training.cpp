// Registration of JITGraph, last: its methods name classes every other registration defines.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/bindings.h"
#include "bindings/pickling.h"
#include "core/jit_graph.h"

namespace py = pybind11;
using velkor::core::DataLoader;
using velkor::core::JITGraph;

namespace lumarc::bindings {

void bind_training(py::module_& m) {
  using Release = py::call_guard<py::gil_scoped_release>;
  py::class_<JITGraph, std::shared_ptr<JITGraph>> graph(m, "JITGraph", R"(
JIT training loop that traces one batch and replays it efficiently.
)");
  graph
      .def(py::init<std::shared_ptr<velkor::core::Layer>, std::shared_ptr<velkor::core::Optimizer>,
                    std::shared_ptr<velkor::core::Loss>,
                    std::shared_ptr<velkor::core::Regularizer>>(),
           py::arg("model").none(false), py::arg("optimizer").none(false),
           py::arg("loss_fn").none(false), py::arg("regularizer") = py::none(),
           // The graph keeps the model's Python object too: a model written in Python needs it
           // for its forward, and JITGraph(MyModel(), ...) is the natural way to write it.
           py::keep_alive<1, 2>(), R"(
Create a compiled training graph.

Args:
  model: Differentiable network to optimize.
  optimizer: Update rule applied after each batch.
  loss_fn: Loss function used for supervision.
  regularizer: Optional regularization term.
)")
      // Keeps the GIL: the model's forward may be Python code.
      .def("trace_batch", &JITGraph::trace_batch, py::arg("dataloader"), R"(
Trace one batch, record the tape, and perform the first update.

Args:
  dataloader: Batch source used for tracing.

Returns:
  Loss value for the traced batch.
)")
      .def("fast_loop", &JITGraph::fast_loop, py::arg("dataloader"), Release(), R"(
Replay the traced graph for the remaining batches in an epoch.

Args:
  dataloader: Batch source to consume.

Returns:
  Tuple of total loss and number of processed batches.
)")
      .def("evaluate", &JITGraph::evaluate, py::arg("dataloader"), Release(), R"(
Evaluate the traced graph without parameter updates.

Args:
  dataloader: Batch source to consume.

Returns:
  Average loss over the available batches.
)")
      .def("fast_fit", &JITGraph::fast_fit, py::arg("dataloader"),
           py::arg("val_dataloader") = py::none(), py::arg("epochs"), py::arg("tol") = 0.0001f,
           py::arg("n_iter_no_change") = 10, py::arg("verbose") = true, Release(), R"(
Train for multiple epochs with optional validation and early stopping.

Args:
  dataloader: Training batch source.
  val_dataloader: Optional validation batch source.
  epochs: Number of epochs to run.
  tol: Minimum improvement required to reset the early-stopping window.
  n_iter_no_change: Number of epochs without improvement before stop.
  verbose: Whether to print progress updates.

Notes:
  The traced training loop and the validation pass execute natively
  with the GIL released.
)");
  def_refuse_pickle(graph, "a traced graph points into its tape and model in this process; "
                           "pickle the model, optimizer, loss and regularizer and build and "
                           "trace a new JITGraph where they are unpickled");
}

}  // namespace lumarc::bindings
