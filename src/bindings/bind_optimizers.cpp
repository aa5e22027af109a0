// Registration of Optimizer, SGD and Adam, in that order. Python only constructs optimizers
// and hands them to a JITGraph; their state and operations stay in the engine.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/bindings.h"
#include "core/adam.h"
#include "core/optimizer.h"
#include "core/sgd.h"

namespace py = pybind11;
using velkor::core::Adam;
using velkor::core::Optimizer;
using velkor::core::SGD;

namespace lumarc::bindings {

void bind_optimizers(py::module_& m) {
  py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer", R"(
Base class for update rules.
)");

  // The defaults are float literals so that Python shows the single-precision values the
  // engine actually uses.
  py::class_<SGD, Optimizer, std::shared_ptr<SGD>>(m, "SGD", R"(
Plain stochastic gradient descent optimizer.
)")
      .def(py::init<float>(), py::arg("learning_rate") = 0.01f, R"(
Create an SGD optimizer.

Args:
  learning_rate: Step size used for updates.
)");

  py::class_<Adam, Optimizer, std::shared_ptr<Adam>>(m, "Adam", R"(
Adam optimizer with bias-corrected first and second moments.
)")
      .def(py::init<float>(), py::arg("learning_rate") = 0.001f, R"(
Create an Adam optimizer.

Args:
  learning_rate: Step size used for updates.
)");
}

}  // namespace lumarc::bindings
