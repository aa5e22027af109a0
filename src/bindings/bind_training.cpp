// Registration of JITGraph, last: its methods name classes every other registration defines.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/bindings.h"
#include "bindings/initialized.h"
#include "bindings/keep_owner.h"
#include "core/jit_graph.h"

namespace py = pybind11;
using velkor::core::DataLoader;
using velkor::core::JITGraph;

namespace lumarc::bindings {
namespace {

// The Python object of the tape a graph traced, if it has one (it is made only when a Python
// forward receives the tape).
py::handle tape_wrapper(const std::shared_ptr<velkor::autograd::Tape>& tape) {
  return py::detail::get_object_handle(tape.get(),
                                       py::detail::get_type_info(typeid(velkor::autograd::Tape)));
}

// The graph reports its traced tape's holds (keep_owner.h) when it owns the tape alone, or
// together with the tape's wrapper only, which it then keeps alive itself.
struct GraphTapeHolds {
  static velkor::autograd::Tape* reported_tape(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    auto v_h = inst->get_value_and_holder();
    if (!v_h.instance_registered()) return nullptr;
    const auto& tape = v_h.value_ptr<JITGraph>()->tape;
    const long owners = tape.use_count();
    if (owners == 1) return tape.get();
    if (owners == 2 && keeps_alive(self, tape_wrapper(tape))) return tape.get();
    return nullptr;
  }
  static int visit(PyObject* self, visitproc visit, void* arg) {
    auto* tape = reported_tape(self);
    return tape ? visit_tape_holds(*tape, visit, arg) : 0;
  }
  static void clear(PyObject* self) {
    if (auto* tape = reported_tape(self)) release_tape_holds(*tape);
  }
};

// Traces, then makes the graph's links what they now are, whether or not the trace succeeded:
// its model and, when the trace made one, the wrapper of its new tape (an old tape's wrapper is
// let go).
float trace_batch(JITGraph& graph, DataLoader& loader) {
  py::object self = py::cast(&graph, py::return_value_policy::reference);
  py::object model = py::cast(graph.model);
  auto relink = [&] {
    release_patients(self);
    keep_alive_once(self, model);
    if (py::handle tape = tape_wrapper(graph.tape)) keep_alive_once(self, tape);
  };
  float loss;
  try {
    loss = graph.trace_batch(loader);
  } catch (...) {
    relink();
    throw;
  }
  relink();
  return loss;
}

}  // namespace

void bind_training(py::module_& m) {
  using Release = py::call_guard<py::gil_scoped_release>;
  py::class_<JITGraph, std::shared_ptr<JITGraph>>(m, "JITGraph",
                                             py::custom_type_setup(&gc_patients<GraphTapeHolds>),
                                             R"(
JIT training loop that traces one batch and replays it efficiently.
)")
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
      .def("trace_batch", &trace_batch, py::arg("dataloader"), initialized_args(), R"(
Trace one batch, record the tape, and perform the first update.

Args:
  dataloader: Batch source used for tracing.

Returns:
  Loss value for the traced batch.
)")
      .def("fast_loop", &JITGraph::fast_loop, py::arg("dataloader"), initialized_args(), Release(), R"(
Replay the traced graph for the remaining batches in an epoch.

Args:
  dataloader: Batch source to consume.

Returns:
  Tuple of total loss and number of processed batches.
)")
      .def("evaluate", &JITGraph::evaluate, py::arg("dataloader"), initialized_args(), Release(), R"(
Evaluate the traced graph without parameter updates.

Args:
  dataloader: Batch source to consume.

Returns:
  Average loss over the available batches.
)")
      .def("fast_fit", &JITGraph::fast_fit, py::arg("dataloader"),
           py::arg("val_dataloader") = py::none(), py::arg("epochs"), py::arg("tol") = 0.0001f,
           py::arg("n_iter_no_change") = 10, py::arg("verbose") = true, initialized_args(), Release(),
           R"(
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
}

}  // namespace lumarc::bindings
