// Registration of JITGraph, last: its methods name classes every other registration defines;
// History, the record fast_fit returns, is registered from bind_history.cpp in between. The
// Python side of the training hooks (Ctrl-C and the per-epoch callback) lives here too: the
// engine only calls them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/bindings.h"
#include "bindings/blas_choice.h"
#include "bindings/keep_owner.h"
#include "bindings/metaclass.h"
#include "bindings/native_calls.h"
#include "bindings/pickling.h"
#include "bindings/pybind11_casters.h"
#include "core/jit_graph.h"

namespace py = pybind11;
using velkor::core::DataLoader;
using velkor::core::History;
using velkor::core::JITGraph;
using velkor::core::TrainingHooks;

namespace lumarc::bindings {
namespace {

// The Python object of the tape a graph traced, if it has one (it is made only when a Python
// forward receives the tape).
py::handle tape_wrapper(const std::shared_ptr<velkor::autograd::Tape>& tape) {
  return internals::existing_wrapper(tape.get());
}

// The graph reports its traced tape's holds (keep_owner.h) when it owns the tape alone, or
// together with the tape's wrapper only, which it then keeps alive itself.
struct GraphTapeHolds {
  static velkor::autograd::Tape* reported_tape(PyObject* self) {
    const JITGraph* graph = internals::registered_value<JITGraph>(self);
    if (!graph) return nullptr;
    const auto& tape = graph->tape;
    const long owners = tape.use_count();
    if (owners == 1) return tape.get();
    if (owners == 2 && has_patient(self, tape_wrapper(tape))) return tape.get();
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
    add_patient_once(self, model);
    if (py::handle tape = tape_wrapper(graph.tape)) add_patient_once(self, tape);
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

// Only the main thread of the main interpreter runs Python's signal handlers; a check on any
// other thread would take the GIL for nothing.
bool runs_signal_handlers() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  // threading.main_thread() runs Python code, which may let the GIL go; counted as in flight, a
  // daemon thread here at exit is waited for instead of being ended with `main` still alive.
  InFlight in_flight;
  py::object main = py::module_::import("threading").attr("main_thread")();
  return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// Writes out what Python's sys.stdout still buffers, if there is a sys.stdout. An error there (a
// closed or broken stream) is not the training run's to report; a KeyboardInterrupt or another
// exception that is no Exception (a signal handler ran during the flush) stops the run.
void flush_python_stdout() {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out == nullptr || out == Py_None) return;
  PyObject* result = PyObject_CallMethod(out, "flush", nullptr);
  if (result != nullptr) {
    Py_DECREF(result);
    return;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
}

// The hooks for one call, made with the GIL held. They capture plain handles: the engine may
// copy them without the GIL, and the call's arguments keep the callback alive.
TrainingHooks python_hooks(py::handle callback = py::none()) {
  TrainingHooks hooks;
  // An exiting interpreter: stop at the next batch, parking this thread for good.
  hooks.halt = &exit_requested;
  hooks.on_halt = park_if_exiting;
  // A stop request raised inside a Python op stops fast_fit as one raised between batches
  // does: every exception that is not an Exception (KeyboardInterrupt from Ctrl-C, SystemExit
  // from a signal handler that calls sys.exit, GeneratorExit), since Python runs signal
  // handlers wherever the main thread's Python code is, the op's included.
  hooks.is_stop_request = [] {
    try {
      throw;
    } catch (py::error_already_set& e) {
      park_if_exiting();
      py::gil_scoped_acquire gil;
      return !e.matches(PyExc_Exception);
    } catch (...) {
      return false;
    }
  };
  if (runs_signal_handlers()) {
    // Between batches, at most every check_interval: what the interpreter does between
    // bytecodes. A handler that raises (Ctrl-C's default raises KeyboardInterrupt) stops the
    // call; one that returns lets it go on.
    hooks.check = [] {
      park_if_exiting();
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
  }
  if (!callback.is_none()) {
    hooks.on_epoch = [callback](int epoch, float train_loss, std::optional<float> val_loss) {
      park_if_exiting();
      py::gil_scoped_acquire gil;
      py::object val = val_loss ? py::object(py::float_(*val_loss)) : py::object(py::none());
      py::object result = callback(epoch, train_loss, val);
      // None (no return statement) goes on; any other value stops when its truth is false:
      // False, numpy.False_, 0, an empty container. A truth that raises stops like an error.
      if (result.is_none()) return true;
      const int truth = PyObject_IsTrue(result.ptr());
      if (truth < 0) throw py::error_already_set();
      return truth != 0;
    };
  }
  // The log keeps its place among what Python code printed before it: Python's sys.stdout may
  // still buffer a callback's print (a pipe is block-buffered, a notebook buffers its own).
  hooks.before_output = [] {
    park_if_exiting();
    py::gil_scoped_acquire gil;
    flush_python_stdout();
  };
  return hooks;
}

}  // namespace

void bind_training(py::module_& m) {
  py::class_<JITGraph, std::shared_ptr<JITGraph>> graph(
      m, "JITGraph", lumarc_metaclass(m), py::custom_type_setup(&gc_patients<GraphTapeHolds>), R"(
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
      .def("trace_batch", &trace_batch, py::arg("dataloader"), initialized_args(), R"(
Trace one batch, record the tape, and perform the first update.

Args:
  dataloader: Batch source used for tracing.

Returns:
  Loss value for the traced batch.
)")
      // The GIL is released for the engine work and taken back only by the hooks.
      .def(
          "fast_loop",
          [](JITGraph& graph, DataLoader& loader) {
            const TrainingHooks hooks = python_hooks();
            NativeCall call;  // releases the GIL
            return graph.fast_loop(loader, hooks);
          },
          py::arg("dataloader"), initialized_args(), R"(
Replay the traced graph for the remaining batches in an epoch.

Args:
  dataloader: Batch source to consume.

Returns:
  Tuple of total loss and number of processed batches.
)")
      .def(
          "evaluate",
          [](JITGraph& graph, DataLoader& loader, const MetricNames& names)
              -> py::typing::Union<float, py::typing::Dict<py::str, float>> {
            const velkor::core::MetricSet metrics(names.names("JITGraph.evaluate"),
                                                  "JITGraph.evaluate");
            const TrainingHooks hooks = python_hooks();
            velkor::core::Evaluation result;
            {
              NativeCall call;  // releases the GIL
              result = graph.evaluate(loader, metrics, hooks);
            }
            if (metrics.empty()) return py::float_(result.loss);
            py::dict out;
            out["loss"] = result.loss;
            for (std::size_t i = 0; i < metrics.size(); ++i) {
              out[velkor::core::metric_name(metrics[i])] = result.metrics[i];
            }
            return std::move(out);
          },
          py::arg("dataloader"), py::kw_only(), py::arg_v("metrics", py::tuple(), "()"),
          initialized_args(), R"(
Evaluate the traced graph without parameter updates.

Args:
  dataloader: Batch source to consume.
  metrics: Metric names to measure too: "accuracy", "mae", "data_loss".

Returns:
  Average loss over the available batches; with metrics, a dict of
  "loss" and each metric, every one the mean over the rows.
)")
      .def(
          "loss_and_gradient",
          [](JITGraph& graph, DataLoader& loader) {
            const TrainingHooks hooks = python_hooks();
            velkor::core::LossAndGradient result;
            {
              NativeCall call;  // releases the GIL
              result = graph.loss_and_gradient(loader, hooks);
            }
            py::list gradients;
            for (auto& g : result.gradients) gradients.append(py::cast(std::move(g)));
            return py::make_tuple(result.loss, gradients);
          },
          py::arg("dataloader"), initialized_args(), R"(
Loss and gradient over the whole loader, without parameter updates.

The objective of a full-batch optimizer (such as SciPy's L-BFGS-B): the
mean loss over every row of the loader plus the regularizer's penalty, as
evaluate gives it, and its gradient with respect to every parameter. The
loader is reset and read to its end. An untraced graph first records the
model on the loader's first batch, without an update. Runs natively with
the GIL released; afterwards every parameter's grad holds its gradient.

Args:
  dataloader: Batch source, read in full.

Returns:
  Tuple of the loss and a list of float32 arrays, one per entry of the
  model's parameters(), in that order.
)");

  // Registered after JITGraph, before the methods that return it, so that their signatures
  // name it.
  bind_history(m);

  graph
      .def(
          "fast_fit",
          [](JITGraph& graph, DataLoader& loader, DataLoader* val_loader, Integer<int> epochs,
             Real tol, Integer<int> n_iter_no_change, bool verbose, const EpochCallback& callback,
             const MetricNames& metrics, const std::string& monitor) {
            const velkor::core::FitOptions options{
                epochs.value,
                velkor::core::FitOptions::checked_tol(tol.value, "JITGraph.fast_fit"),
                n_iter_no_change.value,
                verbose,
                metrics.names("JITGraph.fast_fit"),
                monitor};
            const TrainingHooks hooks = python_hooks(callback);
            NativeCall call;  // releases the GIL
            return graph.fast_fit(loader, val_loader, options, hooks);
          },
          py::arg("dataloader"), py::arg("val_dataloader") = py::none(), py::arg("epochs"),
          py::arg("tol") = 0.0001f, py::arg("n_iter_no_change") = 10, py::arg("verbose") = true,
          py::kw_only(), py::arg("callback") = py::none(), py::arg_v("metrics", py::tuple(), "()"),
          py::arg("monitor") = "val_loss", initialized_args(), R"(
Train for multiple epochs with optional validation and early stopping.

Args:
  dataloader: Training batch source.
  val_dataloader: Optional validation batch source.
  epochs: Number of epochs to run.
  tol: Minimum improvement required to reset the early-stopping window.
  n_iter_no_change: Number of epochs without improvement before stop.
  verbose: Whether to print progress updates.
  callback: Optional callable(epoch, train_loss, val_loss) run after every epoch;
    returning False stops training like early stopping. Any other value whose
    truth is false (0, numpy.False_, an empty container) stops it too; None, as
    a callback without a return statement gives, goes on.
  metrics: Metric names measured every epoch on the training batches and the
    validation pass: "accuracy", "mae", "data_loss" (History.metrics).
  monitor: What early stopping and the best-weights restore watch: "val_loss",
    "train_loss", or "train_<metric>"/"val_<metric>" for a requested metric;
    accuracy is maximised, the others minimised, tol is in its units.

Returns:
  History of the run, also available as JITGraph.history.

Notes:
  The traced training loop and the validation pass execute natively
  with the GIL released.
)")
      .def_property_readonly(
          "history",
          // The shared snapshot itself, no copy: a History is never changed from Python.
          py::cpp_function(
              [](const JITGraph& graph) -> std::optional<std::shared_ptr<History>> {
                if (auto h = graph.history()) return std::const_pointer_cast<History>(h);
                return std::nullopt;
              },
              initialized_args()),
          "History of the latest fast_fit, updated as each epoch ends; None before the first.");
  def_refuse_pickle(graph,
                    "a traced graph points into its tape and model in this process; "
                    "pickle the model, optimizer, loss and regularizer and build and "
                    "trace a new JITGraph where they are unpickled");
  bind_added_objectives(m);
  bind_added_layers(m);
  def_blas_functions(m);  // module-level functions, after every class
}

}  // namespace lumarc::bindings
