// Registration of DenseLayer and, in the order of the list in autograd/activations.h, every
// activation layer (ReLULayer, LeakyReLULayer, TanhLayer, SigmoidLayer).
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/bindings.h"
#include "bindings/layer_calls.h"
#include "bindings/metaclass.h"
#include "bindings/module_state.h"
#include "bindings/numpy_conversions.h"
#include "bindings/pickling.h"
#include "bindings/pybind11_casters.h"
#include "bindings/pybind11_internals.h"
#include "core/module.h"
#include "core/sequential.h"
#include "layers/activation.h"
#include "layers/dense_layer.h"

namespace py = pybind11;
using velkor::autograd::Activation;
using velkor::autograd::activation_info;
using velkor::autograd::has_param;
using velkor::core::Layer;
using velkor::core::Module;
using velkor::core::Sequential;
using velkor::layers::ActivationLayer;
using velkor::layers::ActivationLayerOf;
using velkor::layers::DenseLayer;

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
    throw py::type_error(item +
                         " must be a tuple (value, gradient, requires_grad) with 2-D "
                         "numeric arrays, got " +
                         describe_item(state[i]));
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
  if (t.requires_grad && !velkor::autograd::grad_fits(t)) {
    throw py::value_error(item + ": a " + velkor::autograd::grad_mismatch_text(t));
  }
  return t;
}

// One activation layer: the class, its constructor (with its one setting, if it has one), forward
// and __call__, and pickling of that setting. Everything it says comes from the kind's entry.
template <Activation K>
void bind_activation(py::module_& m) {
  using Self = ActivationLayerOf<K>;
  const velkor::autograd::ActivationInfo& about = activation_info(K);
  const std::string title = about.title;
  const std::string doc = "\n" + std::string(about.doc) + "\n";
  py::class_<Self, Layer, std::shared_ptr<Self>> cls(m, about.layer, lumarc_metaclass(m),
                                                     doc.c_str());
  if constexpr (has_param(K)) {
    const std::string init_doc = "\nCreate a " + title + " layer.\n\nArgs:\n  " + about.param +
                                 ": " + about.param_doc + "\n";
    cls.def(py::init([](Real value) {
              return std::make_shared<Self>(
                  ActivationLayer::checked_param(K, value.value, activation_info(K).layer));
            }),
            py::arg(about.param) = about.param_default, init_doc.c_str());
  } else {
    cls.def(py::init<>(), ("Create a " + title + " layer.").c_str());
  }
  const std::string forward_doc = "\nApply " + title + R"( to the incoming activation tensor.

Args:
  tape: Autograd tape that owns the output tensor.
  input: Input activation tensor.

Returns:
  A Tensor owned by the tape, not the caller.
)";
  def_forward(cls, forward_doc.c_str(), about.call_doc);
  def_pickle(
      cls,
      [](Self& self) {
        if constexpr (has_param(K))
          return py::make_tuple(self.param);
        else
          return py::make_tuple();
      },
      [](const py::tuple& state) {
        const velkor::autograd::ActivationInfo& kind = activation_info(K);
        if constexpr (has_param(K)) {
          require_state_size(state, 1, kind.layer);
          return std::make_shared<Self>(
              ActivationLayer::checked_param(K, state_float(state, 0, kind.layer, kind.param),
                                             std::string(kind.layer) + ".__setstate__"));
        } else {
          require_state_size(state, 0, kind.layer);
          return std::make_shared<Self>();
        }
      });
}

// The activation layers of the first release (ReLULayer, LeakyReLULayer) register with
// DenseLayer; the kinds added since register after every class of that release.
constexpr bool first_release(Activation kind) {
  return kind == Activation::relu || kind == Activation::leaky_relu;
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

#define LUMARC_X(id, ...) \
  if constexpr (first_release(Activation::id)) bind_activation<Activation::id>(m);
  LUMARC_ACTIVATIONS(LUMARC_X)
#undef LUMARC_X
}

// The activation layers added after the first release, in the list's order, then Sequential:
// registered after every class of that release (from bind_training), so that its classes keep
// their order.
void bind_added_layers(py::module_& m) {
#define LUMARC_X(id, ...) \
  if constexpr (!first_release(Activation::id)) bind_activation<Activation::id>(m);
  LUMARC_ACTIVATIONS(LUMARC_X)
#undef LUMARC_X

  // Final: a Python subclass's forward would never run (the engine calls the native one).
  py::class_<Sequential, Module, std::shared_ptr<Sequential>> sequential(
      m, "Sequential", lumarc_metaclass(m), py::is_final(), R"(
Model that runs its layers in order, each on the previous one's output.
)");
  sequential.def(py::init([](const py::args& layers) {
                   auto model = std::make_shared<Sequential>();
                   for (std::size_t i = 0; i < layers.size(); ++i) {
                     if (!py::isinstance<Layer>(layers[i])) {
                       throw py::type_error("Sequential: argument " + std::to_string(i) +
                                            " must be a Layer, got " + describe_item(layers[i]));
                     }
                     model->add_module(layers[i].cast<std::shared_ptr<Layer>>());
                   }
                   return model;
                 }),
                 R"(
Create a model from layers, run in the order given.

Args:
  *layers: Layers (built-in layers or models); add_module appends more.
)");
  sequential
      .def(
          "__len__", [](const Sequential& self) { return self.children.size(); },
          initialized_args(), "Number of layers.")
      .def(
          "__getitem__",
          [](const Sequential& self, std::ptrdiff_t i) {
            const auto n = static_cast<std::ptrdiff_t>(self.children.size());
            if (i < -n || i >= n) {
              throw py::index_error("Sequential index " + std::to_string(i) +
                                    " is out of range for " + std::to_string(n) + " layers");
            }
            return self.children[static_cast<std::size_t>(i < 0 ? i + n : i)];
          },
          py::arg("index"), initialized_args(),
          "The layer at index (negative counts from the end).");
  def_pickle(
      sequential, [](Sequential& self) { return module_state(self); },
      [](const py::tuple& state) {
        auto restored = std::make_shared<Sequential>();
        for (auto& child : children_from_state(state, "Sequential")) {
          restored->add_module(child);
        }
        return restored;
      });
}

}  // namespace lumarc::bindings
