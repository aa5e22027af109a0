// Registration of Optimizer, SGD and Adam, in that order. Python only constructs optimizers
// and hands them to a JITGraph; their state and operations stay in the engine.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/bindings.h"
#include "bindings/metaclass.h"
#include "bindings/pickling.h"
#include "core/adam.h"
#include "core/optimizer.h"
#include "core/sgd.h"

namespace py = pybind11;
using velkor::core::Adam;
using velkor::core::Optimizer;
using velkor::core::SGD;

namespace lumarc::bindings {

void bind_optimizers(py::module_& m) {
  py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer", lumarc_metaclass(m), R"(
Base class for update rules.
)");

  // The defaults are float literals so that Python shows the single-precision values the
  // engine actually uses.
  py::class_<SGD, Optimizer, std::shared_ptr<SGD>> sgd(m, "SGD", lumarc_metaclass(m), R"(
Plain stochastic gradient descent optimizer.
)");
  sgd.def(py::init<float>(), py::arg("learning_rate") = 0.01f, R"(
Create an SGD optimizer.

Args:
  learning_rate: Step size used for updates.
)");
  // Settings only: the parameter list points into one process's model, and a trace hands the
  // optimizer its parameters again anyway.
  def_pickle(
      sgd, [](SGD& self) { return py::make_tuple(self.learning_rate); },
      [](const py::tuple& state) {
        require_state_size(state, 1, "SGD");
        return std::make_shared<SGD>(state[0].cast<float>());
      });

  py::class_<Adam, Optimizer, std::shared_ptr<Adam>> adam(m, "Adam", lumarc_metaclass(m), R"(
Adam optimizer with bias-corrected first and second moments.
)");
  adam.def(py::init<float>(), py::arg("learning_rate") = 0.001f, R"(
Create an Adam optimizer.

Args:
  learning_rate: Step size used for updates.
)");
  // The learning rate only: the moments and the step count belong to the parameter list of
  // one trace, and every trace_batch restarts them (at zero) for the original too.
  def_pickle(
      adam, [](Adam& self) { return py::make_tuple(self.learning_rate); },
      [](const py::tuple& state) {
        require_state_size(state, 1, "Adam");
        return std::make_shared<Adam>(state[0].cast<float>());
      });
}

}  // namespace lumarc::bindings
