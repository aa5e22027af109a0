// Registration of set_seed, Tensor, Op, Tape, Layer, Module and DataLoader, in that order.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "autograd/op.h"
#include "autograd/tape.h"
#include "autograd/tensor.h"
#include "bindings/bindings.h"
#include "bindings/keep_owner.h"
#include "bindings/layer_calls.h"
#include "bindings/loader_arrays.h"
#include "bindings/metaclass.h"
#include "bindings/module_state.h"
#include "bindings/native_calls.h"
#include "bindings/numpy_conversions.h"
#include "bindings/onnx_export.h"
#include "bindings/pickling.h"
#include "bindings/py_module.h"
#include "bindings/py_op.h"
#include "bindings/pybind11_casters.h"
#include "bindings/reprs.h"
#include "bindings/tensor_views.h"
#include "bindings/type_name.h"
#include "core/data_loader.h"
#include "core/engine_rng.h"
#include "core/layer.h"
#include "core/module.h"

namespace py = pybind11;
using velkor::autograd::Op;
using velkor::autograd::Tape;
using velkor::autograd::Tensor;
using velkor::autograd::ops::PyOp;
using velkor::core::Layer;
using velkor::core::Module;

namespace lumarc::bindings {
namespace {

// A Tape wrapper that is its tape's only owner reports what the tape holds (keep_owner.h); a
// traced graph's tape is reported by the graph.
struct TapeHolds {
  static int visit(PyObject* self, visitproc visit, void* arg) {
    Tape* tape = solely_owned<Tape>(self);
    return tape ? visit_tape_holds(*tape, visit, arg) : 0;
  }
  static void clear(PyObject* self) {
    if (Tape* tape = solely_owned<Tape>(self)) release_tape_holds(*tape);
  }
};

// Why a model failed on a 1-D input, and what to pass instead.
std::string one_dimensional_hint(const ConstMatrixRef& x, const std::string& error) {
  return "Module.predict: X is a 1-D array of " + std::to_string(x.rows()) + " values, read as " +
         std::to_string(x.rows()) + " rows of one column, and the model failed on it (" + error +
         "); pass a 2-D array with one row per sample: X[0:1] or X.reshape(1, -1) for a single "
         "sample, X.reshape(-1, 1) for samples of one feature";
}

void bind_tensor(py::module_& m) {
  // A wrapper may keep the tensor's owner alive (keep_owner.h); the collector sees that link.
  py::class_<Tensor, std::unique_ptr<Tensor>> tensor(m, "Tensor", lumarc_metaclass(m),
                                                     py::custom_type_setup(&gc_patients<>), R"(
Dense value-and-gradient container exposed to Python as float32 NumPy arrays.

The data and grad properties are backed by Eigen row-major storage and map to
NumPy ndarray objects with dtype float32.
)");
  tensor
      .def_property(
          "data",
          py::cpp_function([](Tensor& t) { return export_view(t.data); }, initialized_args()),
          py::cpp_function(
              [](Tensor& t, const Matrix& value) { velkor::autograd::assign(t.data, value); },
              py::arg("self"), py::arg("value"), py::is_setter(), initialized_args()),
          R"(
Forward value as a float32 NumPy ndarray with row-major layout.

Returns:
  A view-compatible ndarray backed by Eigen storage.
)")
      .def_property(
          "grad",
          py::cpp_function([](Tensor& t) { return export_view(t.grad); }, initialized_args()),
          py::cpp_function(
              [](Tensor& t, const Matrix& value) { velkor::autograd::assign(t.grad, value); },
              py::arg("self"), py::arg("value"), py::is_setter(), initialized_args()),
          R"(
Gradient buffer as a float32 NumPy ndarray with row-major layout.

Returns:
  A view-compatible ndarray backed by Eigen storage.
)")
      .def_readwrite("requires_grad", &Tensor::requires_grad, R"(
Whether the tensor participates in gradient recording.
)")
      .def("__repr__", &Tensor::repr, initialized_args(),
           "Return a compact debugging representation.");
  def_refuse_pickle(tensor,
                    "a tensor belongs to its tape or layer; pickle the layer or model "
                    "that owns it, or copy tensor.data (a NumPy array)");
}

void bind_op(py::module_& m) {
  // Op is abstract, so py::init always builds the PyOp trampoline, also for Op() itself.
  py::class_<Op, PyOp, std::shared_ptr<Op>> op(m, "Op", lumarc_metaclass(m), R"(
Base class for custom differentiable primitives.

Python users can subclass Op to define custom forward and backward passes.
)");
  op.def(py::init<>())
      .def("forward", &Op::forward, initialized_args(), R"(
Execute the forward pass for the primitive.
)")
      .def("backward", &Op::backward, initialized_args(), R"(
Execute the backward pass for the primitive.
)");
  // An unpickled op would hold no engine object (__init__ is not called again); a subclass
  // that knows how to rebuild itself defines __reduce__.
  def_refuse_pickle(op,
                    "an op is rebuilt by calling its class; define __reduce__ in the "
                    "subclass to pickle one");
}

void bind_tape(py::module_& m) {
  py::class_<Tape, std::shared_ptr<Tape>> tape_class(
      m, "Tape", lumarc_metaclass(m), py::custom_type_setup(&gc_patients<TapeHolds>), R"(
Arena allocator and replay log for autograd tensors and ops.

Allocated tensors are owned by the tape and reused across replayed batches.
)");
  tape_class
      .def(py::init<bool>(), py::arg("record_ops") = true, R"(
Create a tape that optionally records ops for replay.

Args:
  record_ops: Whether to store ops for backward replay.
)")
      .def_readwrite("record_ops", &Tape::record_ops, "Whether ops are recorded for replay.")
      .def(
          "alloc_tensor",
          [](Tape& tape, Integer<int> rows, Integer<int> cols, bool requires_grad) {
            return tape.alloc_tensor(rows.value, cols.value, requires_grad);
          },
          py::return_value_policy::reference, keep_owner<0, 1>(), initialized_args(),
          py::arg("rows"), py::arg("cols"), py::arg("requires_grad") = true, R"(
Allocate a tensor from tape-owned storage.

Args:
  rows: Number of rows.
  cols: Number of columns.
  requires_grad: Whether the tensor participates in autograd.

Returns:
  A Tensor owned by the tape, not the caller.
)")
      .def(
          "push_tensor",
          [](Tape& tape, const Matrix& data, bool requires_grad) {
            return tape.push_tensor(data, requires_grad);
          },
          py::return_value_policy::reference, keep_owner<0, 1>(), initialized_args(),
          py::arg("data"), py::arg("requires_grad") = true, R"(
Copy a dense matrix into tape-owned storage.

Args:
  data: Input matrix to materialize as a tensor.
  requires_grad: Whether the resulting tensor requires gradients.

Returns:
  A Tensor owned by the tape, not the caller.
)")
      .def(
          "record_op",
          [](Tape& tape, std::shared_ptr<Op> op) {
            // The Python object implements the op's forward and backward: the tape keeps it
            // until reset, however the caller drops it.
            if (tape.record_ops) tape.holds.push_back(hold(py::cast(op)));
            tape.record_op(std::move(op));
          },
          py::arg("op").none(false), initialized_args(), R"(
Append a differentiable primitive to the replay log.
)")
      .def("backward", &Tape::backward, initialized_args(), R"(
Replay the recorded backward pass.
)")
      .def("reset", &Tape::reset, initialized_args(), R"(
Clear recorded ops and rewind arena allocation.
)");
  def_refuse_pickle(tape_class,
                    "a tape records one pass's tensors and ops in this process; "
                    "pickle the model and record a new tape where it is unpickled");
}

void bind_set_seed(py::module_& m) {
  m.def("set_seed", [](Seed seed) { velkor::core::set_seed(seed.value); }, py::arg("seed"), R"(
Seed the shared engine RNG.

Args:
  seed: Seed value used for layer initialization and dataloader shuffling.
)");
}

void bind_layer(py::module_& m) {
  py::class_<Layer, std::shared_ptr<Layer>> layer(m, "Layer", lumarc_metaclass(m), R"(
Abstract building block for differentiable model components.
)");
  layer.def("parameters", &Layer::parameters, py::return_value_policy::reference,
            keep_owner<0, 1>(), initialized_args(),
            "Return mutable parameter tensors owned by the layer.");
  // Every layer class inherits it; a model lists its children.
  layer.def(
      "__repr__",
      [](py::handle self) -> std::string {
        // Not an error: a debugger or a traceback may show an object whose __init__ failed.
        if (internals::release_if_uninitialised(self)) {
          return "<" + type_name(self) + ", not initialised>";
        }
        return layer_repr(self);
      },
      "Return the layer's class and shape; a model's children with their parameter counts.");
  def_forward(layer, R"(
Run the layer on tape-owned input storage.

Args:
  tape: Autograd tape that owns intermediate tensors.
  input: Input tensor to transform.

Returns:
  A Tensor owned by the tape, not the caller.
)",
              "Alias for forward.");
}

void bind_module(py::module_& m) {
  // Module is abstract, so py::init always builds the PyModule trampoline.
  py::class_<Module, Layer, PyModule, std::shared_ptr<Module>> module(m, "Module",
                                                                      lumarc_metaclass(m), R"(
Composite layer with parameter collection and weight persistence helpers.
)");
  module.def(py::init<>(), "Create an empty module container.");
  def_forward(module, "Run the model's forward pass.", "Alias for forward.");
  module
      .def(
          "predict",
          [](Module& self, const RowsArg& x) {
            try {
              NativeCall call;  // releases the GIL
              return self.predict(*x.matrix);
            } catch (py::error_already_set& e) {
              // A 1-D array is read as one column of rows; the model's complaint about its
              // width alone would not say that.
              if (!x.one_dimensional ||
                  !(e.matches(PyExc_RuntimeError) || e.matches(PyExc_ValueError))) {
                throw;
              }
              const std::string hint = one_dimensional_hint(*x.matrix, py::str(e.value()));
              py::raise_from(e, e.type().ptr(), hint.c_str());
              throw py::error_already_set();
            }
          },
          py::arg("X"), initialized_args(), R"(
Run inference without recording autograd operations.

Args:
  X: Input matrix. Eigen row-major float32 storage is exposed as a NumPy ndarray.

Returns:
  A float32 NumPy ndarray containing predictions.
)")
      .def("parameters", &Module::parameters, py::return_value_policy::reference,
           keep_owner<0, 1>(), initialized_args(),
           "Return mutable parameter tensors owned by child modules.")
      .def(
          "save_weights",
          [](Module& self, const FilePath& filepath) {
            run_file_call([&] {
              NativeCall call;  // releases the GIL
              self.save_weights(filepath.bytes);
            });
          },
          py::arg("filepath"), initialized_args(), R"(
Serialize model parameters to a binary .lmc file in native code.

Args:
  filepath: Destination path for the serialized weights.

Notes:
  Serialization runs natively with the GIL released.
)")
      .def(
          "load_weights",
          [](Module& self, const FilePath& filepath) {
            run_file_call([&] {
              NativeCall call;  // releases the GIL
              self.load_weights(filepath.bytes);
            });
          },
          py::arg("filepath"), initialized_args(), R"(
Load model parameters from a binary .lmc file in native code.

Args:
  filepath: Source path for the serialized weights.

Notes:
  Deserialization runs natively with the GIL released.
)")
      .def("add_module", &Module::add_module, py::arg("layer").none(false), initialized_args(),
           R"(
Register a child layer and retain shared ownership.

Args:
  layer: Layer to append to the module hierarchy.

Returns:
  The same layer object for fluent model construction.
)");
  // The children as their Python objects, so that pickle's memo keeps a layer shared by two
  // parents one object; a subclass's attributes travel as its __dict__. The user's __init__ is
  // not called again: it would draw fresh weights.
  def_pickle(
      module, [](Module& self) { return module_state(self); },
      [](const py::tuple& state) {
        auto restored = std::make_shared<PyModule>();
        for (auto& child : children_from_state(state, "Module")) restored->add_module(child);
        return std::shared_ptr<Module>(std::move(restored));
      });
  def_export_onnx(module);  // onnx_export.cpp
}

void bind_data_loader(py::module_& m) {
  using velkor::core::DataLoader;
  py::class_<DataLoader, std::unique_ptr<DataLoader>> loader(
      m, "DataLoader", lumarc_metaclass(m), py::custom_type_setup(&gc_loader_arrays), R"(
Mini-batch iterator over dense feature and target matrices.
)");
  loader
      .def(py::init([](MatrixArg X, MatrixArg y, Integer<std::uint32_t> batch_size_arg,
                       bool shuffle, bool drop_last, std::optional<Seed> seed, bool copy) {
             const std::uint32_t batch_size = batch_size_arg.value;
             std::optional<std::uint32_t> value;
             if (seed) value = seed->value;
             if (copy) {
               const Matrix features = copied_matrix(X, "X");
               const Matrix targets = copied_matrix(y, "y");
               return std::make_unique<DataLoader>(features, targets, batch_size, shuffle,
                                                   drop_last, value);
             }
             const velkor::core::MatrixSpan features = borrowed_matrix(X, "X");
             const velkor::core::MatrixSpan targets = borrowed_matrix(y, "y");
             // The loader holds the two arrays, so their memory lives as long as it does.
             return std::make_unique<DataLoader>(features, targets, batch_size, shuffle, drop_last,
                                                 value, hold(py::make_tuple(X.obj, y.obj)));
           }),
           py::arg("X"), py::arg("y"), py::arg("batch_size"), py::arg("shuffle") = true,
           py::arg("drop_last") = false, py::arg("seed") = py::none(), py::kw_only(),
           py::arg("copy") = true, R"(
Create a mini-batch loader from in-memory matrices.

Args:
  X: Feature matrix with samples in rows.
  y: Target matrix with matching row count.
  batch_size: Number of samples per batch.
  shuffle: Whether to shuffle rows at epoch boundaries.
  drop_last: Whether to drop the final partial batch.
  seed: Seed of the loader's own shuffling generator; None shuffles with
    the shared engine RNG.
  copy: True copies X and y (any array-like, converted to float32). False
    reads them in place, gathering each batch's rows straight from them: they
    must be C-contiguous float32 NumPy arrays (np.memmap included), which the
    loader keeps alive and which must not be resized or closed meanwhile.
)")
      .def("reset", &DataLoader::reset, initialized_args(),
           "Reset iteration and reshuffle if enabled.")
      .def("__len__", &batches_per_epoch, initialized_args(),
           "Return the number of batches per epoch.")
      .def("__repr__", &loader_repr, initialized_args(),
           "Return the loader's rows, columns, batch size and batches per epoch.");
  // Refused rather than copied: a loader is two full copies of its data (or a view of memory in
  // this process) plus a position in an epoch, and an unseeded one's next orders come from this
  // process's shared generator.
  def_refuse_pickle(loader,
                    "pickle the arrays and build DataLoader(X, y, batch_size, "
                    "seed=...) where they are unpickled");
}

}  // namespace

void bind_core(py::module_& m) {
  install_view_retirement();
  bind_set_seed(m);
  bind_tensor(m);
  bind_op(m);
  bind_tape(m);
  bind_layer(m);
  bind_module(m);
  bind_data_loader(m);
}

}  // namespace lumarc::bindings
