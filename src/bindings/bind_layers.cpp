// Registration of DenseLayer, ReLULayer and LeakyReLULayer.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/bindings.h"
#include "bindings/initialized.h"
#include "bindings/layer_calls.h"
#include "bindings/numpy_conversions.h"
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
      .def("get_weights", &DenseLayer::get_weights, initialized_self(), R"(
Return the current weight matrix as a float32 NumPy ndarray.
)")
      .def("get_bias", &DenseLayer::get_bias, initialized_self(), R"(
Return the current bias matrix as a float32 NumPy ndarray.
)");

  py::class_<ReLULayer, Layer, std::shared_ptr<ReLULayer>> relu(m, "ReLULayer", R"(
Elementwise rectified linear activation layer.
)");
  relu.def(py::init<>(), "Create a ReLU layer.");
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
}

}  // namespace lumarc::bindings
