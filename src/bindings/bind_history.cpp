// Registration of History, the record of a fast_fit run, and its Python state: read-only
// fields as new lists, and a pickled state that is refused unless a run could have recorded it.
// Called by bind_training between JITGraph and its fast_fit, which returns a History.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/bindings.h"
#include "bindings/metaclass.h"
#include "bindings/pickling.h"
#include "bindings/pybind11_casters.h"
#include "bindings/type_name.h"
#include "core/history.h"
#include "core/metrics.h"

namespace py = pybind11;
using velkor::core::History;

namespace lumarc::bindings {
namespace {

// A read-only History field, refused on a History made with History.__new__.
template <class T>
py::cpp_function field(T History::* member) {
  // The getter hands back a reference into the History, and the copy policy turns it into a value
  // that Python owns, so nothing read from a field points back into the object.
  return py::cpp_function([member](const History& h) -> const T& { return h.*member; },
                          py::return_value_policy::copy, initialized_args());
}

// Builds the list at its final size and fills it slot by slot; both the pickled state and
// metrics_dict go through it, so each call yields a list independent of the History.
template <class T>
py::list to_list(const velkor::core::Series<T>& series) {
  py::list out(series.size());
  for (std::size_t i = 0; i < series.size(); ++i) out[i] = py::cast(series[i]);
  return out;
}

// A History list field as a new Python list (the History stays immutable).
template <class T>
py::cpp_function series_field(velkor::core::Series<T> History::* member) {
  // to_vector's result is converted to a Python list by pybind11/stl.h on every read, so appending
  // to the list a caller got changes neither the History nor the next read.
  return py::cpp_function([member](const History& h) { return (h.*member).to_vector(); },
                          initialized_args());
}

// An int of the pickled state as an int, or a ValueError naming it when it does not fit.
int state_int(py::handle value, const std::string& what) {
  // Expects an int: callers test PyLong_Check first, since any other type would leave a Python
  // error pending here. A value beyond long long, such as 2**70, sets overflow instead of raising,
  // so it ends in the same ValueError as a smaller one that misses int.
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw py::value_error("History.__setstate__: " + what + " is " + std::string(py::repr(value)) +
                          ", out of range");
  }
  return static_cast<int>(v);
}

// One list of the pickled state, checked item by item: `T` is int or float.
template <class T>
velkor::core::Series<T> series_from_state(py::handle value, const char* name) {
  // Used only in the error texts, so that one template can name the item type it wanted.
  const char* want = std::is_same_v<T, int> ? "int" : "float";
  // Other iterables, a NumPy array or a generator for instance, are refused here before the loop
  // could walk them.
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
    throw py::type_error(std::string("History.__setstate__: ") + name + " must be a list of " +
                         want + ", got " + type_name(value));
  }
  velkor::core::Series<T> out;
  std::size_t i = 0;
  for (py::handle item : value) {
    // Python's bool is a subclass of int, so True would pass PyLong_Check alone and be read as 1.
    // The float case is strict too: the int 1 in a loss list is refused rather than converted.
    const bool ok = std::is_same_v<T, int> ? PyLong_Check(item.ptr()) && !PyBool_Check(item.ptr())
                                           : PyFloat_Check(item.ptr()) != 0;
    if (!ok) {
      throw py::type_error(std::string("History.__setstate__: ") + name + "[" + std::to_string(i) +
                           "] must be " + want + ", got " + std::string(py::repr(item)));
    }
    // Ints need the range check of state_int, whose message then names the item, as in
    // "epochs[3]". Floats arrive as Python doubles and are narrowed to float, which is exact for
    // values that came from a float Series.
    if constexpr (std::is_same_v<T, int>) {
      out.push_back(state_int(item, std::string(name) + "[" + std::to_string(i) + "]"));
    } else {
      out.push_back(item.cast<T>());
    }
    ++i;
  }
  return out;
}

// The metrics of a pickled state (a dict from "train_<metric>"/"val_<metric>" to one float per
// epoch), checked against the epochs and the validation losses.
std::vector<velkor::core::MetricSeries> metrics_from_state(py::handle value, std::size_t epochs,
                                                           bool validation) {
  if (!py::isinstance<py::dict>(value)) {
    throw py::type_error("History.__setstate__: metrics must be a dict, got " +
                         describe_item(value));
  }
  std::vector<velkor::core::MetricSeries> out;
  // Keys of a dict are unique, so no metric name can appear twice in the result, and the dict's
  // insertion order becomes the order of the series.
  for (auto [key, values] : py::reinterpret_borrow<py::dict>(value)) {
    if (!py::isinstance<py::str>(key)) {
      throw py::type_error("History.__setstate__: metrics keys must be str, got " +
                           describe_item(key));
    }
    const std::string name = key.cast<std::string>();
    // rfind with position 0 matches only at the start of the name, which makes it a prefix test.
    const bool val = name.rfind("val_", 0) == 0;
    // Strips the prefix: "val_mae" drops 4 characters and "train_mae" drops 6, both giving "mae";
    // a name with neither prefix is kept whole.
    const std::string metric = name.substr(val ? 4 : name.rfind("train_", 0) == 0 ? 6 : 0);
    // Equal lengths mean that no prefix was stripped, so a bare "mae" is refused even though it
    // names a metric.
    if (!velkor::core::metric_named(metric) || metric.size() == name.size()) {
      throw py::value_error("History.__setstate__: metrics key \"" + name +
                            "\" is not \"train_<metric>\" or \"val_<metric>\" of a metric "
                            "\"accuracy\", \"mae\" or \"data_loss\"");
    }
    velkor::core::MetricSeries series{name, series_from_state<float>(values, name.c_str())};
    // A "val_" series needs validation losses beside it, except with zero epochs: the loss list is
    // then empty either way and cannot tell whether the run had validation.
    if (series.values.size() != epochs || (val && !validation && epochs > 0)) {
      throw py::value_error("History.__setstate__: " + std::to_string(epochs) + " epochs but " +
                            std::to_string(series.values.size()) + " values of " + name +
                            (val && !validation ? " and no validation losses" : ""));
    }
    out.push_back(std::move(series));
  }
  return out;
}

// A History from its pickled state, refused unless it is one that a run could have recorded.
// Nine items; seven (without metrics and monitor) from before metrics were recorded.
std::shared_ptr<History> history_from_state(const py::tuple& state) {
  // The size is settled before any indexing. Items 0 to 6 have the same meaning in both layouts; 7
  // and 8 are read only when there are nine.
  if (state.size() != 9 && state.size() != 7) {
    throw py::type_error("History.__setstate__: expected 7 state items, got " +
                         std::to_string(state.size()) + " (9 with metrics and monitor)");
  }
  // Filled field by field as the checks pass; a throw part way drops it, so a half-restored
  // History never reaches Python.
  auto h = std::make_shared<History>();
  h->epochs = series_from_state<int>(state[0], "epochs");
  h->train_loss = series_from_state<float>(state[1], "train_loss");
  h->val_loss = series_from_state<float>(state[2], "val_loss");
  const std::size_t n = h->epochs.size();
  // The epoch numbers are fully determined by their count: 0, 1, 2 passes, while 0, 2 fails at
  // index 1.
  for (std::size_t i = 0; i < n; ++i) {
    if (h->epochs[i] != static_cast<int>(i)) {
      throw py::value_error("History.__setstate__: epochs must be 0, 1, ..., " +
                            std::to_string(static_cast<long>(n) - 1) + "; epochs[" +
                            std::to_string(i) + "] is " + std::to_string(h->epochs[i]));
    }
  }
  if (h->train_loss.size() != n || (!h->val_loss.empty() && h->val_loss.size() != n)) {
    throw py::value_error("History.__setstate__: " + std::to_string(n) + " epochs but " +
                          std::to_string(h->train_loss.size()) + " training and " +
                          std::to_string(h->val_loss.size()) +
                          " validation losses (validation losses are one per epoch, or none)");
  }
  // These type tests must come before state_int and the casts below, which rely on them. The flags
  // must be real bools, so 0 or 1 is refused, and best_loss may be infinite because only its type
  // is tested.
  if (!PyLong_Check(state[3].ptr()) || PyBool_Check(state[3].ptr()) ||
      !PyFloat_Check(state[4].ptr()) || !PyBool_Check(state[5].ptr()) ||
      !PyBool_Check(state[6].ptr())) {
    throw py::type_error(
        "History.__setstate__: best_epoch, best_loss, stopped_early and "
        "interrupted must be int, float, bool and bool, got " +
        std::string(py::repr(state[py::slice(3, 7, 1)])));
  }
  const long best = state_int(state[3], "best_epoch");
  // With 3 epochs the accepted range is -1 to 2, and with none only -1. The cast of n keeps the
  // comparison signed; against an unsigned n, -1 would turn into a huge number and be refused.
  if (best < -1 || best >= static_cast<long>(n)) {
    throw py::value_error("History.__setstate__: best_epoch is " + std::to_string(best) +
                          ", not -1 or one of the " + std::to_string(n) + " epochs");
  }
  h->best_epoch = static_cast<int>(best);
  h->best_loss = state[4].cast<float>();
  h->stopped_early = state[5].cast<bool>();
  h->interrupted = state[6].cast<bool>();
  // An older state watched the validation loss when it has one, else the training loss.
  h->monitor = h->val_loss.empty() && n > 0 ? "train_loss" : "val_loss";
  // Here the recorded monitor replaces the default just chosen. val_loss has already been checked
  // against n, so whether it is empty can stand for "had validation" in the metrics check.
  if (state.size() == 9) {
    h->metrics = metrics_from_state(state[7], n, !h->val_loss.empty());
    if (!py::isinstance<py::str>(state[8])) {
      throw py::type_error("History.__setstate__: monitor must be str, got " +
                           describe_item(state[8]));
    }
    h->monitor = state[8].cast<std::string>();
    bool known = h->monitor == "train_loss" || h->monitor == "val_loss";
    // The comparison uses the full series name, so "val_mae" is accepted when that series is
    // present, but "mae" is not.
    for (const auto& m : h->metrics) known = known || m.name == h->monitor;
    if (!known) {
      throw py::value_error("History.__setstate__: monitor \"" + h->monitor +
                            "\" is not \"train_loss\", \"val_loss\" or one of the metrics");
    }
  }
  return h;
}

// A History's metrics as a new dict of new lists.
py::typing::Dict<py::str, py::typing::List<float>> metrics_dict(const History& h) {
  py::typing::Dict<py::str, py::typing::List<float>> out;
  // Keys come out in the order of h.metrics, the order in which metrics_from_state reads them
  // back.
  for (const auto& m : h.metrics) out[py::str(m.name)] = to_list(m.values);
  return out;
}

}  // namespace

void bind_history(py::module_& m) {
  // No constructor is defined here, so Python gets a History from engine code or by unpickling.
  // The shared_ptr holder matches what history_from_state returns.
  py::class_<History, std::shared_ptr<History>> history(m, "History", lumarc_metaclass(m), R"(
Record of one fast_fit run: the losses of every finished epoch and how the run ended.
)");
  // Lists go through series_field and single values through field; every property lacks a setter,
  // which keeps a recorded run unchangeable from Python.
  history
      .def_property_readonly("epochs", series_field(&History::epochs),
                             "Epoch numbers, 0-based, one per finished epoch.")
      .def_property_readonly(
          "train_loss", series_field(&History::train_loss),
          "Mean training loss of every epoch (penalty included), as the log prints it.")
      .def_property_readonly("val_loss", series_field(&History::val_loss),
                             "Validation loss of every epoch; empty without a validation loader.")
      .def_property_readonly("best_epoch", field(&History::best_epoch),
                             "Epoch whose weights were restored; -1 when no epoch improved.")
      .def_property_readonly(
          "best_loss", field(&History::best_loss),
          "Monitored value of the best epoch (see monitor); infinity (minus infinity "
          "for accuracy) when no epoch improved.")
      .def_property_readonly(
          "metrics", py::cpp_function(&metrics_dict, initialized_args()),
          "Metrics of every epoch, by name (\"train_<metric>\", \"val_<metric>\"); empty "
          "when none were asked for.")
      .def_property_readonly(
          "monitor", field(&History::monitor),
          "What early stopping watched: \"val_loss\", \"train_loss\" or a metric's "
          "name.")
      .def_property_readonly("stopped_early", field(&History::stopped_early),
                             "Whether early stopping or the callback ended the run.")
      .def_property_readonly("interrupted", field(&History::interrupted),
                             "Whether an exception ended the run (Ctrl-C, the callback, an error).")
      .def(
          "__repr__",
          [](const History& h) {
            // Shows the number of epochs, not their losses. best_loss is printed by Python's own
            // float repr after widening to double, so infinity reads "inf" and a float 0.1 reads
            // 0.10000000149011612.
            return "History(epochs=" + std::to_string(h.epochs.size()) +
                   ", best_epoch=" + std::to_string(h.best_epoch) +
                   ", best_loss=" + std::string(py::repr(py::float_(h.best_loss))) +
                   ", stopped_early=" + (h.stopped_early ? "True" : "False") +
                   ", interrupted=" + (h.interrupted ? "True" : "False") + ")";
          },
          initialized_args());

  // Plain values travel: a Dask task or a subprocess can return a History.
  def_pickle(
      history,
      [](const History& h) {
        // The positions are the contract with history_from_state, which reads by index: moving an
        // item breaks states already pickled, and adding one also means accepting the new size
        // there.
        return py::make_tuple(to_list(h.epochs), to_list(h.train_loss), to_list(h.val_loss),
                              h.best_epoch, h.best_loss, h.stopped_early, h.interrupted,
                              metrics_dict(h), h.monitor);
      },
      &history_from_state);
}

}  // namespace lumarc::bindings
