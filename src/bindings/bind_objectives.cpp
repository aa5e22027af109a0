// Registration of Loss, MSELoss, SoftmaxCrossEntropyLoss, Regularizer and L2Regularizer, in that
// order, and (later, through bind_added_objectives) BinaryCrossEntropyLoss. Only the losses'
// forward and the constructors are visible to Python.
#include <pybind11/pybind11.h>

#include <memory>

#include "autograd/tensor.h"
#include "bindings/bindings.h"
#include "bindings/metaclass.h"
#include "bindings/pickling.h"
#include "bindings/pybind11_casters.h"
#include "core/binary_cross_entropy_loss.h"
#include "core/l2_regularizer.h"
#include "core/loss.h"
#include "core/mse_loss.h"
#include "core/regularizer.h"
#include "core/softmax_cross_entropy_loss.h"

namespace py = pybind11;
using velkor::core::BinaryCrossEntropyLoss;
using velkor::core::L2Regularizer;
using velkor::core::Loss;
using velkor::core::MSELoss;
using velkor::core::Regularizer;
using velkor::core::SoftmaxCrossEntropyLoss;

namespace lumarc::bindings {

void bind_objectives(py::module_& m) {
  // No constructor: Python can neither create a Loss nor initialise a subclass of it, so every
  // loss the engine calls is native.
  py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss", lumarc_metaclass(m), R"(
Base class for scalar objective functions.
)")
      // The tensors are references, so None is refused with TypeError before the engine runs.
      .def("forward", &Loss::forward, py::arg("predictions"), py::arg("targets"),
           initialized_args(), R"(
Evaluate the loss and seed the prediction gradient.

Args:
  predictions: Model outputs.
  targets: Reference targets.

Returns:
  Scalar loss value for the current batch.
)");

  py::class_<MSELoss, Loss, std::shared_ptr<MSELoss>> mse(m, "MSELoss", lumarc_metaclass(m), R"(
Mean-squared-error loss for regression.
)");
  mse.def(py::init<>(), "Create an MSE loss object.");
  def_pickle(
      mse, [](MSELoss&) { return py::make_tuple(); },
      [](const py::tuple& state) {
        require_state_size(state, 0, "MSELoss");
        return std::make_shared<MSELoss>();
      });

  py::class_<SoftmaxCrossEntropyLoss, Loss, std::shared_ptr<SoftmaxCrossEntropyLoss>> sce(
      m, "SoftmaxCrossEntropyLoss", lumarc_metaclass(m), R"(
Numerically stable softmax cross-entropy loss for classification.
)");
  sce.def(py::init<>(), "Create a softmax cross-entropy loss object.");
  def_pickle(
      sce, [](SoftmaxCrossEntropyLoss&) { return py::make_tuple(); },
      [](const py::tuple& state) {
        require_state_size(state, 0, "SoftmaxCrossEntropyLoss");
        return std::make_shared<SoftmaxCrossEntropyLoss>();
      });

  py::class_<Regularizer, std::shared_ptr<Regularizer>>(m, "Regularizer", lumarc_metaclass(m), R"(
Base class for parameter penalties.
)");

  py::class_<L2Regularizer, Regularizer, std::shared_ptr<L2Regularizer>> l2(m, "L2Regularizer",
                                                                            lumarc_metaclass(m), R"(
L2 weight decay regularizer.
)");
  l2.def(py::init([](Real l2) {
           return std::make_shared<L2Regularizer>(
               L2Regularizer::checked_l2(l2.value, "L2Regularizer"));
         }),
         py::arg("l2") = 0.0001f, R"(
Create an L2 regularizer.

Args:
  l2: Penalty coefficient.
)");
  def_pickle(
      l2, [](L2Regularizer& self) { return py::make_tuple(self.l2); },
      [](const py::tuple& state) {
        require_state_size(state, 1, "L2Regularizer");
        return std::make_shared<L2Regularizer>(L2Regularizer::checked_l2(
            state_float(state, 0, "L2Regularizer", "l2"), "L2Regularizer.__setstate__"));
      });
}

// Losses added after the first release, registered after every class of that release (from
// bind_training), so that its classes keep their order.
void bind_added_objectives(py::module_& m) {
  py::class_<BinaryCrossEntropyLoss, Loss, std::shared_ptr<BinaryCrossEntropyLoss>> bce(
      m, "BinaryCrossEntropyLoss", lumarc_metaclass(m), R"(
Numerically stable binary cross-entropy on logits, one sigmoid per output.

For binary and multi-label classification: the model's outputs are logits
(no activation at the end), one per label, and the targets are 0 or 1 in the
same shape. The loss is the mean over every element, as PyTorch's
BCEWithLogitsLoss; the "accuracy" metric is the share of outputs on the
target's side of 0.
)");
  bce.def(py::init<>(), "Create a binary cross-entropy loss object.");
  def_pickle(
      bce, [](BinaryCrossEntropyLoss&) { return py::make_tuple(); },
      [](const py::tuple& state) {
        require_state_size(state, 0, "BinaryCrossEntropyLoss");
        return std::make_shared<BinaryCrossEntropyLoss>();
      });
}

}  // namespace lumarc::bindings
