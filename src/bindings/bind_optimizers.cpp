// Registration of Optimizer and then of every update rule, in the order of core/rules/list.h
// (SGD, Adam), each through one template from what the rule declares. Python constructs
// optimizers, hands them to a JITGraph and may change their learning rate between batches (a
// schedule); their state and operations stay in the engine.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/bindings.h"
#include "bindings/metaclass.h"
#include "bindings/pickling.h"
#include "bindings/pybind11_casters.h"
#include "bindings/type_name.h"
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

constexpr const char* state_dict_doc = R"(
The optimizer's state, under stable names: a new dict.

"step" (the steps taken since the last trace, an int), "learning_rate" (a
float) and, for each parameter i of the model it was traced with and each of
its state matrices, "i.NAME" (a float32 copy): SGD with momentum keeps
"momentum_buffer", Adam "exp_avg" and "exp_avg_sq". Before a trace there are
no matrices. Read between two steps: a step running in another thread is
waited for.
)";

constexpr const char* load_state_dict_doc = R"(
Replace the optimizer's state with one that state_dict gave.

Takes a mapping with exactly the entries state_dict gives for this optimizer
as traced now, each matrix of its shape. A missing, unexpected or misshapen
entry, a step that is not an int of 0 or more, or a learning rate that is not
finite raises (TypeError or ValueError, naming the first such entry) and
changes nothing. The next step continues from this state.
)";

// The entry names of an optimizer's state matrices, in state order: "i.NAME".
std::vector<std::string> state_keys(const Optimizer& self, std::size_t matrices) {
  std::vector<std::string> keys;
  const auto count = static_cast<std::size_t>(self.state_count());
  for (std::size_t i = 0; i < matrices; ++i) {
    keys.push_back(std::to_string(i / count) + "." + self.state_name(static_cast<int>(i % count)));
  }
  return keys;
}

using StateDict = py::typing::Dict<py::str, py::typing::Union<int, float, py::array_t<float>>>;

StateDict state_dict(py::object self_obj) {
  const auto& self = self_obj.cast<const Optimizer&>();
  Optimizer::Snapshot snap = self.snapshot();
  StateDict d;
  d["step"] = snap.step_count;
  d["learning_rate"] = static_cast<double>(self.learning_rate.load(std::memory_order_relaxed));
  const std::vector<std::string> keys = state_keys(self, snap.state.size());
  for (std::size_t i = 0; i < keys.size(); ++i) d[py::str(keys[i])] = py::cast(snap.state[i]);
  return d;
}

void load_state_dict(py::object self_obj, py::object given) {
  auto& self = self_obj.cast<Optimizer&>();
  const std::string name = type_name(self_obj);
  const std::string who = name + ".load_state_dict";
  if (!py::isinstance(given, py::module_::import("collections.abc").attr("Mapping"))) {
    throw py::type_error(who + ": state must be a mapping (what state_dict returns), got " +
                         type_name(given));
  }
  Optimizer::Snapshot now = self.snapshot();
  std::vector<std::string> expected = {"step", "learning_rate"};
  for (std::string& key : state_keys(self, now.state.size())) expected.push_back(std::move(key));
  const auto listed = [&] {
    std::string all;
    for (const std::string& key : expected) all += (all.empty() ? "" : ", ") + key;
    return all;
  };
  for (const std::string& key : expected) {
    if (!given.contains(py::str(key))) {
      throw py::value_error(who + ": missing entry '" + key + "' (this " + name +
                            "'s entries: " + listed() + ")");
    }
  }
  for (py::handle key : given.attr("keys")()) {
    const bool known =
        py::isinstance<py::str>(key) &&
        std::find(expected.begin(), expected.end(), key.cast<std::string>()) != expected.end();
    if (!known) {
      throw py::value_error(who + ": unexpected entry " + py::repr(key).cast<std::string>() +
                            " (this " + name + "'s entries: " + listed() + ")");
    }
  }
  // Any integer (a NumPy integer or 0-d array too, as np.savez and np.load give back), not a
  // bool.
  py::object step = given[py::str("step")];
  PyObject* index = py::isinstance<py::bool_>(step) ? nullptr : PyNumber_Index(step.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error(who + ": 'step' must be an int, got " + type_name(step));
  }
  const py::int_ as_int = py::reinterpret_steal<py::int_>(index);
  int overflow = 0;
  const long long steps = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  if (overflow != 0 || steps < 0 || steps > std::numeric_limits<std::int32_t>::max()) {
    throw py::value_error(who + ": 'step' must be from 0 to 2**31 - 1, got " +
                          py::repr(as_int).cast<std::string>());
  }
  py::object rate = given[py::str("learning_rate")];
  Real real;
  if (!internals::convert_with_caster(rate, real, /*convert=*/true)) {
    throw py::type_error(who + ": 'learning_rate' must be a float, got " + type_name(rate));
  }
  const float learning_rate = Optimizer::checked_learning_rate(real.value, who);
  Optimizer::Snapshot next{static_cast<std::int32_t>(steps), {}};
  for (std::size_t i = 0; i < now.state.size(); ++i) {
    const std::string& key = expected[i + 2];
    py::object value = given[py::str(key)];
    auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(value);
    if (!array) {
      PyErr_Clear();
      throw py::type_error(who + ": entry '" + key + "' must be a float32 matrix, got " +
                           type_name(value));
    }
    const Matrix& want = now.state[i];
    if (array.ndim() != 2 || array.shape(0) != want.rows() || array.shape(1) != want.cols()) {
      std::string shape;
      for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        shape += (d ? ", " : "") + std::to_string(array.shape(d));
      }
      throw py::value_error(who + ": entry '" + key + "' has shape (" + shape +
                            (array.ndim() == 1 ? "," : "") + ") but must be (" +
                            std::to_string(want.rows()) + ", " + std::to_string(want.cols()) + ")");
    }
    next.state.push_back(Eigen::Map<const Matrix>(array.data(), want.rows(), want.cols()));
  }
  self.restore(std::move(next), who);  // checks again: a trace may have run meanwhile
  self.learning_rate.store(learning_rate, std::memory_order_relaxed);
}

}  // namespace

void bind_optimizers(py::module_& m) {
  py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer", lumarc_metaclass(m), R"(
Base class for update rules.
)")
      .def("state_dict", &state_dict, initialized_args(), state_dict_doc)
      .def("load_state_dict", &load_state_dict, py::arg("state"), initialized_args(),
           load_state_dict_doc);

#define LUMARC_X(Name)                                                          \
  std::apply([&m](const auto&... settings) { bind_optimizer(m, settings...); }, \
             velkor::core::rules::Name::settings());
  LUMARC_UPDATE_RULES(LUMARC_X)
#undef LUMARC_X
}

}  // namespace lumarc::bindings
