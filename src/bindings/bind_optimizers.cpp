// Registration of Optimizer, SGD and Adam, in that order. Python constructs optimizers, hands
// them to a JITGraph and may change their learning rate between batches (a schedule); their
// state and operations stay in the engine.
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <string>

#include "bindings/bindings.h"
#include "bindings/metaclass.h"
#include "bindings/pickling.h"
#include "bindings/pybind11_casters.h"
#include "core/adam.h"
#include "core/optimizer.h"
#include "core/sgd.h"

namespace py = pybind11;
using velkor::core::Adam;
using velkor::core::Optimizer;
using velkor::core::SGD;

namespace lumarc::bindings {
namespace {

constexpr const char* learning_rate_doc = R"(
Step size used for updates, read at every step.

A new value applies from the next batch, also when it is set from fast_fit's
callback (a learning-rate schedule). Any finite value: 0 leaves the weights
unchanged, a negative rate moves along the gradient.
)";

template <class PyClass>
void def_learning_rate(PyClass& cls, const std::string& name) {
  using Self = typename PyClass::type;
  cls.def_property(
      "learning_rate",
      py::cpp_function(
          [](const Self& self) {
            return static_cast<double>(self.learning_rate.load(std::memory_order_relaxed));
          },
          initialized_args()),
      py::cpp_function(
          [name](Self& self, Real value) { self.set_learning_rate(value.value, name); },
          py::arg("self"), py::arg("value"), py::is_setter(), initialized_args()),
      learning_rate_doc);
}

// An Adam from its settings as given, each checked by its rule (`who` starts the message).
std::shared_ptr<Adam> adam_from(double learning_rate, double beta1, double beta2, double epsilon,
                                const std::string& who) {
  return std::make_shared<Adam>(Optimizer::checked_learning_rate(learning_rate, who),
                                Adam::checked_decay_rate(beta1, who, "beta1"),
                                Adam::checked_decay_rate(beta2, who, "beta2"),
                                Adam::checked_epsilon(epsilon, who));
}

// A read-only Adam setting, refused on an Adam made with Adam.__new__.
py::cpp_function adam_setting(const float Adam::*member) {
  return py::cpp_function([member](const Adam& self) { return self.*member; }, initialized_args());
}

}  // namespace

void bind_optimizers(py::module_& m) {
  py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer", lumarc_metaclass(m), R"(
Base class for update rules.
)");

  // The defaults are float literals so that Python shows the single-precision values the
  // engine actually uses.
  py::class_<SGD, Optimizer, std::shared_ptr<SGD>> sgd(m, "SGD", lumarc_metaclass(m), R"(
Plain stochastic gradient descent optimizer.
)");
  sgd.def(py::init([](Real learning_rate) { return std::make_shared<SGD>(
                         Optimizer::checked_learning_rate(learning_rate.value, "SGD")); }),
          py::arg("learning_rate") = 0.01f, R"(
Create an SGD optimizer.

Args:
  learning_rate: Step size used for updates.
)");
  // Settings only: the parameter list points into one process's model, and a trace hands the
  // optimizer its parameters again anyway.
  def_pickle(
      sgd, [](SGD& self) { return py::make_tuple(self.learning_rate.load()); },
      [](const py::tuple& state) {
        require_state_size(state, 1, "SGD");
        return std::make_shared<SGD>(Optimizer::checked_learning_rate(
            state_float(state, 0, "SGD", "learning_rate"), "SGD.__setstate__"));
      });
  def_learning_rate(sgd, "SGD");

  py::class_<Adam, Optimizer, std::shared_ptr<Adam>> adam(m, "Adam", lumarc_metaclass(m), R"(
Adam optimizer with bias-corrected first and second moments.
)");
  adam.def(py::init([](Real learning_rate, Real beta1, Real beta2, Real epsilon) {
             return adam_from(learning_rate.value, beta1.value, beta2.value, epsilon.value,
                              "Adam");
           }),
           py::arg("learning_rate") = 0.001f,
           py::kw_only(), py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f,
           py::arg("epsilon") = 1e-8f, R"(
Create an Adam optimizer.

Args:
  learning_rate: Step size used for updates.
  beta1: Decay rate of the gradient's running mean, in [0, 1).
  beta2: Decay rate of the squared gradient's running mean, in [0, 1).
  epsilon: Positive term added to the denominator of every step.
)");
  // The settings only: the moments and the step count belong to the parameter list of one
  // trace, and every trace_batch restarts them (at zero) for the original too. A state of the
  // learning rate alone (written before the decay rates could be set) gets the defaults.
  def_pickle(
      adam,
      [](Adam& self) {
        return py::make_tuple(self.learning_rate.load(), self.beta1, self.beta2, self.epsilon);
      },
      [](const py::tuple& state) {
        auto item = [&state](std::size_t i, const char* what) {
          return state_float(state, i, "Adam", what);
        };
        const Adam defaults(0.001f);
        if (state.size() == 1) {
          return adam_from(item(0, "learning_rate"), defaults.beta1, defaults.beta2,
                           defaults.epsilon, "Adam.__setstate__");
        }
        require_state_size(state, 4, "Adam");
        return adam_from(item(0, "learning_rate"), item(1, "beta1"), item(2, "beta2"),
                         item(3, "epsilon"), "Adam.__setstate__");
      });
  def_learning_rate(adam, "Adam");
  // Fixed at construction: the moments already made use them.
  adam.def_property_readonly("beta1", adam_setting(&Adam::beta1),
                             "Decay rate of the gradient's running mean.")
      .def_property_readonly("beta2", adam_setting(&Adam::beta2),
                             "Decay rate of the squared gradient's running mean.")
      .def_property_readonly("epsilon", adam_setting(&Adam::epsilon),
                             "Term added to the denominator of every step.");
}

}  // namespace lumarc::bindings
