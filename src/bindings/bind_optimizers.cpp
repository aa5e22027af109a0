// Registration of Optimizer and then of every update rule, in the order of core/rules/list.h
// (SGD, Adam), each through one template from what the rule declares. Python constructs
// optimizers, hands them to a JITGraph and may change their learning rate between batches (a
// schedule); their state and operations stay in the engine.
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bindings/bindings.h"
#include "bindings/metaclass.h"
#include "bindings/pickling.h"
#include "bindings/pybind11_casters.h"
#include "core/optimizer.h"
#include "core/rule_optimizer.h"
#include "core/update_rule.h"

namespace py = pybind11;
using velkor::core::Optimizer;
using velkor::core::RuleOptimizer;
using velkor::core::Setting;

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

// A setting's argument type: a floating-point setting as given (Real, which refuses bools), so
// that its rule sees the value as written; any other type as it is.
template <class T>
using ArgOf = std::conditional_t<std::is_same_v<T, float>, Real, T>;
inline double value_of(const Real& r) { return r.value; }
inline bool value_of(bool b) { return b; }

// State item `i` (the setting `what`) of `who`'s pickled state, type-checked only: the rule's own
// check runs when the optimizer is made from it.
template <class T>
auto state_item(const py::tuple& state, std::size_t i, const char* who, const char* what) {
  if constexpr (std::is_same_v<T, float>) {
    return state_float(state, i, who, what);
  } else {
    T value{};
    if (!internals::convert_with_caster(state[i], value, /*convert=*/false)) {
      throw py::type_error(std::string(who) + ".__setstate__: state item " + std::to_string(i) +
                           " (" + what + ") must be a bool, got " + describe_item(state[i]));
    }
    return value;
  }
}

template <class Opt, class Rule, class... T, std::size_t... I>
std::shared_ptr<Opt> from_state(const py::tuple& state, const char* who, std::index_sequence<I...>,
                                const Setting<Rule, T>&... settings) {
  const double rate = state_float(state, 0, who, "learning_rate");
  return std::make_shared<Opt>(std::string(who) + ".__setstate__", rate,
                               state_item<T>(state, I + 1, who, settings.name)...);
}

// One update rule's class: the constructor (learning_rate, then its settings by keyword), the
// learning_rate property, a read-only property per setting and pickling of the settings (a state
// of the learning rate alone, as older versions wrote, gets the settings' defaults). Every rule
// is registered through this, from what the rule declares (core/update_rule.h).
template <class Rule, class... T>
void bind_optimizer(py::module_& m, const Setting<Rule, T>&... settings) {
  using Opt = RuleOptimizer<Rule>;
  const char* name = Rule::name;
  py::class_<Opt, Optimizer, std::shared_ptr<Opt>> cls(m, name, lumarc_metaclass(m), Rule::doc);
  const float default_rate = Rule::default_learning_rate;
  const char* init_doc = Rule::init_doc;
  // Each setting is checked by the rule's constructor, which names the class in its messages.
  const auto make = [name](Real rate, ArgOf<T>... given) {
    return std::make_shared<Opt>(std::string(name), rate.value, value_of(given)...);
  };
  if constexpr (sizeof...(T) == 0) {
    cls.def(py::init(make), py::arg("learning_rate") = default_rate, init_doc);
  } else {
    cls.def(py::init(make), py::arg("learning_rate") = default_rate, py::kw_only(),
            (py::arg(settings.name) = settings.default_value)..., init_doc);
  }
  // Settings only: the parameter list points into one process's model, and the rule's state
  // belongs to the parameter list of one trace (every trace_batch restarts it, at zero, for the
  // original too).
  def_pickle(
      cls,
      [settings...](Opt& self) {
        return py::make_tuple(self.learning_rate.load(), self.*(settings.member)...);
      },
      [name, settings...](const py::tuple& state) {
        if (state.size() == 1) {
          return std::make_shared<Opt>(std::string(name) + ".__setstate__",
                                       state_float(state, 0, name, "learning_rate"),
                                       settings.default_value...);
        }
        require_state_size(state, 1 + sizeof...(T), name);
        return from_state<Opt>(state, name, std::index_sequence_for<T...>{}, settings...);
      });
  def_learning_rate(cls, name);
  (cls.def_property_readonly(
       settings.name,
       py::cpp_function([member = settings.member](const Opt& self) { return self.*member; },
                        initialized_args()),
       settings.doc),
   ...);
}

}  // namespace

void bind_optimizers(py::module_& m) {
  py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer", lumarc_metaclass(m), R"(
Base class for update rules.
)");

#define LUMARC_X(Name)                                                          \
  std::apply([&m](const auto&... settings) { bind_optimizer(m, settings...); }, \
             velkor::core::rules::Name::settings());
  LUMARC_UPDATE_RULES(LUMARC_X)
#undef LUMARC_X
}

}  // namespace lumarc::bindings
