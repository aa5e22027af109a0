// Registration of DenseLayer, ReLULayer and LeakyReLULayer.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/bindings.h"
#include "bindings/layer_calls.h"
#include "bindings/metaclass.h"
#include "bindings/numpy_conversions.h"
#include "bindings/pickling.h"
#include "bindings/pybind11_casters.h"
#include "bindings/pybind11_internals.h"
#include "layers/dense_layer.h"
#include "layers/leaky_relu_layer.h"
#include "layers/relu_layer.h"

namespace py = pybind11;
using velkor::core::Layer;
using velkor::layers::DenseLayer;
using velkor::layers::LeakyReLULayer;
using velkor::layers::ReLULayer;

namespace lumarc::bindings {
namespace {

using velkor::autograd::Tensor;

py::tuple tensor_state(const Tensor& t) { return py::make_tuple(t.data, t.grad, t.requires_grad); }

// Item `i` of a DenseLayer state: the weight (0) or the bias (1) as (value, gradient,
// requires_grad). Errors name the item and the part of it that is wrong.
Tensor tensor_from_state(const py::tuple& state, std::size_t i) {
  const std::string item = "DenseLayer.__setstate__: state item " + std::to_string(i) +
                           (i == 0 ? " (the weight)" : " (the bias)");
  if (!py::isinstance<py::tuple>(state[i]) || py::len(state[i]) != 3) {
    throw py::type_error(item + " must be a tuple (value, gradient, requires_grad) with 2-D "
                                "numeric arrays, got " + describe_item(state[i]));
  }
  const py::tuple parts = state[i];
  auto matrix = [&](std::size_t k, const char* what) {
    Matrix m;
    if (!internals::convert_with_caster(parts[k], m)) {
      throw py::type_error(item + ": its " + what + " must be a 2-D numeric array, got " +
                           describe_item(parts[k]));
    }
    return m;
  };
  Tensor t;
  t.data = matrix(0, "value");
  t.grad = matrix(1, "gradient");
  if (!internals::convert_with_caster(parts[2], t.requires_grad, /*convert=*/false)) {
    throw py::type_error(item + ": its requires_grad must be a bool, got " +
                         describe_item(parts[2]));
  }
  // The engine sizes every gradient pass by the value: a gradient of another shape would be
  // read and written out of bounds.
  if (t.requires_grad && (t.grad.rows() != t.data.rows() || t.grad.cols() != t.data.cols())) {
    throw py::value_error(item + ": a gradient is " + velkor::autograd::shape_text(t.grad) +
                          " but its value is " + velkor::autograd::shape_text(t.data));
  }
  return t;
}

}  // namespace

void bind_layers(py::module_& m) {
  py::class_<DenseLayer, Layer, std::shared_ptr<DenseLayer>> dense(m, "DenseLayer",
                                                                   lumarc_metaclass(m), R"(
Fully connected affine layer.
)");
  dense.def(py::init([](Integer<int> input_dim, Integer<int> output_dim) {
              return std::make_shared<DenseLayer>(input_dim.value, output_dim.value);
            }),
            py::arg("input_dim"), py::arg("output_dim"), R"(
Create a dense layer.

Args:
  input_dim: Number of input features.
  output_dim: Number of output features.
)");
  def_forward(dense, R"(
Apply the affine transform and record the corresponding tape ops.

Args:
  tape: Autograd tape that owns intermediate tensors.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)",
              "Alias for forward.");
  dense
      .def("get_weights", &DenseLayer::get_weights, initialized_args(), R"(
Return the current weight matrix as a float32 NumPy ndarray.
)")
      .def("get_bias", &DenseLayer::get_bias, initialized_args(), R"(
Return the current bias matrix as a float32 NumPy ndarray.
)");
  // Per parameter its value, gradient and flag, all copied: the next trace adds into the
  // gradient as it stands, so an unpickled layer only trains like the original with it.
  def_pickle(
      dense,
      [](DenseLayer& self) {
        return py::make_tuple(tensor_state(self.weight), tensor_state(self.bias));
      },
      [](const py::tuple& state) {
        require_state_size(state, 2, "DenseLayer");
        Tensor weight = tensor_from_state(state, 0);  // the weight's errors first
        return std::make_shared<DenseLayer>(std::move(weight), tensor_from_state(state, 1));
      });

  py::class_<ReLULayer, Layer, std::shared_ptr<ReLULayer>> relu(m, "ReLULayer",
                                                                lumarc_metaclass(m), R"(
Elementwise rectified linear activation layer.
)");
  relu.def(py::init<>(), "Create a ReLU layer.");
  def_pickle(
      relu, [](ReLULayer&) { return py::make_tuple(); },
      [](const py::tuple& state) {
        require_state_size(state, 0, "ReLULayer");
        return std::make_shared<ReLULayer>();
      });
  def_forward(relu, R"(
Apply ReLU to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)",
              "Alias for forward.");

  py::class_<LeakyReLULayer, Layer, std::shared_ptr<LeakyReLULayer>> leaky(
      m, "LeakyReLULayer", lumarc_metaclass(m), R"(
Elementwise leaky rectified linear activation layer.
)");
  leaky.def(py::init([](Real alpha) {
              return std::make_shared<LeakyReLULayer>(
                  LeakyReLULayer::checked_alpha(alpha.value, "LeakyReLULayer"));
            }),
            py::arg("alpha") = 0.01f, R"(
Create a leaky ReLU layer.

Args:
  alpha: Slope applied to negative activations.
)");
  def_forward(leaky, R"(
Apply leaky ReLU to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)",
              nullptr);
  def_pickle(
      leaky, [](LeakyReLULayer& self) { return py::make_tuple(self.alpha); },
      [](const py::tuple& state) {
        require_state_size(state, 1, "LeakyReLULayer");
        return std::make_shared<LeakyReLULayer>(LeakyReLULayer::checked_alpha(
            state_float(state, 0, "LeakyReLULayer", "alpha"), "LeakyReLULayer.__setstate__"));
      });
}

}  // namespace lumarc::bindings
