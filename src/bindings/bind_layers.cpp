// Registration of DenseLayer, ReLULayer and LeakyReLULayer.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/bindings.h"
#include "bindings/layer_calls.h"
#include "bindings/numpy_conversions.h"
#include "bindings/pickling.h"
#include "layers/dense_layer.h"
#include "layers/leaky_relu_layer.h"
#include "layers/relu_layer.h"

namespace py = pybind11;
using velkor::core::Layer;
using velkor::layers::DenseLayer;
using velkor::layers::LeakyReLULayer;
using velkor::layers::ReLULayer;

namespace lumarc::bindings {

void bind_layers(py::module_& m) {
  py::class_<DenseLayer, Layer, std::shared_ptr<DenseLayer>> dense(m, "DenseLayer", R"(
Fully connected affine layer.
)");
  dense.def(py::init<int, int>(), R"(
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
      .def("get_weights", &DenseLayer::get_weights, R"(
Return the current weight matrix as a float32 NumPy ndarray.
)")
      .def("get_bias", &DenseLayer::get_bias, R"(
Return the current bias matrix as a float32 NumPy ndarray.
)");
  // The parameters' values (copies) and flags; the gradients start at zero, as after a trace.
  def_pickle(
      dense,
      [](DenseLayer& self) {
        return py::make_tuple(self.weight.data, self.bias.data, self.weight.requires_grad,
                              self.bias.requires_grad);
      },
      [](const py::tuple& state) {
        require_state_size(state, 4, "DenseLayer");
        Matrix weight, bias;
        try {
          weight = state[0].cast<Matrix>();
          bias = state[1].cast<Matrix>();
        } catch (const py::cast_error&) {
          throw py::type_error("DenseLayer.__setstate__: the weight and bias must be 2-D "
                               "numeric arrays");
        }
        return std::make_shared<DenseLayer>(
            velkor::autograd::Tensor(std::move(weight), state[2].cast<bool>()),
            velkor::autograd::Tensor(std::move(bias), state[3].cast<bool>()));
      });

  py::class_<ReLULayer, Layer, std::shared_ptr<ReLULayer>> relu(m, "ReLULayer", R"(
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

  py::class_<LeakyReLULayer, Layer, std::shared_ptr<LeakyReLULayer>> leaky(m, "LeakyReLULayer",
                                                                           R"(
Elementwise leaky rectified linear activation layer.
)");
  leaky.def(py::init<float>(), py::arg("alpha") = 0.01f, R"(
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
        return std::make_shared<LeakyReLULayer>(state[0].cast<float>());
      });
}

}  // namespace lumarc::bindings
