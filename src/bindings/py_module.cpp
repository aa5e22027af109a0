// The Module trampoline: override lookup, the call into Python and checking what comes back.
#include "bindings/py_module.h"

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "bindings/keep_owner.h"
#include "bindings/native_calls.h"
#include "bindings/type_name.h"

namespace py = pybind11;
using velkor::autograd::Tape;
using velkor::autograd::Tensor;

namespace {

// The tape as Python sees it. A tape the engine made (inference, training) is handed over as a
// share, so a Python forward that keeps it does not keep a dangling reference.
py::object tape_object(Tape& tape) {
  if (auto shared = tape.weak_from_this().lock()) return py::cast(std::move(shared));
  return py::cast(&tape, py::return_value_policy::reference);
}

// Where a Module runs without a Python forward to call: its class has none, or (pybind11 skips a
// method that is running for the same object, so that a method may call its base) the model's
// own forward is running and ran the model again.
std::runtime_error no_forward(const velkor::core::Module* self) {
  const std::string pure = "Tried to call pure virtual function \"Module::forward\"";
  py::object obj = py::cast(self);
  py::object mine = py::type::handle_of(obj).attr("forward");
  if (mine.is(py::type::of<velkor::core::Module>().attr("forward"))) {
    return std::runtime_error(pure);
  }
  const std::string name = lumarc::bindings::type_name(obj);
  return std::runtime_error(
      pure + ": " + name + ".forward is running for this model, and a call inside it ran the " +
      "same model again (predict, evaluate, a training call or calling the model, which would " +
      "recurse without end) or reached Module's own forward (super().forward, which has none); " +
      "run the model's layers inside forward instead");
}

}  // namespace

Tensor* PyModule::forward(Tape& tape, Tensor& input) {
  // Counted as in flight while inside Python, which the exit then waits for; an exiting
  // interpreter would end this thread inside the GIL acquire (the caller may have released it:
  // predict and the training loop do) or inside the call, so it parks here instead.
  lumarc::bindings::InFlight call;
  py::gil_scoped_acquire gil;
  py::function override =
      py::get_override(static_cast<const velkor::core::Module*>(this), "forward");
  if (!override) throw no_forward(this);
  py::object tape_obj = tape_object(tape);
  py::object input_obj = py::cast(&input, py::return_value_policy::reference);
  // A wrapper made just now is for an input the engine allocated on this tape.
  if (input_obj.ref_count() == 1) lumarc::bindings::add_patient_once(input_obj, tape_obj);

  py::object result = override(tape_obj, input_obj);
  if (!py::isinstance<Tensor>(result)) {
    throw std::runtime_error("Module.forward must return a Tensor, got " +
                             lumarc::bindings::type_name(result));
  }
  Tensor* out = result.cast<Tensor*>();
  // A result from elsewhere (another tape, a parameter) must stay valid for as long as the
  // engine may read it through this tape; its wrapper keeps its owner alive.
  if (!tape.owns(out)) tape.holds.push_back(lumarc::bindings::hold(std::move(result)));
  return out;
}
