// Keep-alive links between Python objects and the collector's view of them (see keep_owner.h).
#include "bindings/keep_owner.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace lumarc::bindings {
namespace {

// The deleter of every hold(); also how a tape hold is recognised as a Python object.
struct ReleasePyObject {
  void operator()(const void* p) const {
    py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
  }
};

}  // namespace

bool keeps_alive(py::handle nurse, py::handle patient) {
  auto& patients = py::detail::get_internals().patients;
  auto it = patients.find(nurse.ptr());
  return it != patients.end() &&
         std::find(it->second.begin(), it->second.end(), patient.ptr()) != it->second.end();
}

void keep_alive_once(py::handle nurse, py::handle patient) {
  if (!nurse || !patient || nurse.is(patient) || nurse.is_none() || patient.is_none()) return;
  if (keeps_alive(nurse, patient)) return;
  py::detail::keep_alive_impl(nurse, patient);
}

std::shared_ptr<const void> hold(py::object obj) {
  return std::shared_ptr<const void>(obj.release().ptr(), ReleasePyObject{});
}

void release_patients(py::handle nurse) {
  auto& patients = py::detail::get_internals().patients;
  if (patients.find(nurse.ptr()) != patients.end()) py::detail::clear_patients(nurse.ptr());
}

int visit_patients(PyObject* self, visitproc visit, void* arg) {
  auto& patients = py::detail::get_internals().patients;
  auto it = patients.find(self);
  if (it == patients.end()) return 0;
  for (PyObject* patient : it->second) Py_VISIT(patient);
  return 0;
}

int visit_hold(const std::shared_ptr<const void>& h, visitproc visit, void* arg) {
  // A hold is never copied, so a count of one means the caller is its only owner.
  if (h && h.use_count() == 1 && std::get_deleter<ReleasePyObject>(h)) {
    Py_VISIT(static_cast<PyObject*>(const_cast<void*>(h.get())));
  }
  return 0;
}

int visit_tape_holds(const velkor::autograd::Tape& tape, visitproc visit, void* arg) {
  for (const auto& h : tape.keep_alive) {
    if (int rc = visit_hold(h, visit, arg)) return rc;
  }
  return 0;
}

void release_tape_holds(velkor::autograd::Tape& tape) {
  // Moved out first: releasing a Python object runs arbitrary code, which may touch the tape.
  auto ops = std::move(tape.ops);
  auto held = std::move(tape.keep_alive);
  tape.ops.clear();
  tape.keep_alive.clear();
  ops.clear();
  held.clear();
}

}  // namespace lumarc::bindings
