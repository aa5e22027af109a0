// Owner links, holds and the collector's view of them (the table in keep_owner.h).
#include "bindings/keep_owner.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "bindings/pybind11_internals.h"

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

bool has_patient(py::handle nurse, py::handle patient) {
  const auto* patients = internals::patients_of(nurse.ptr());
  return patients &&
         std::find(patients->begin(), patients->end(), patient.ptr()) != patients->end();
}

void add_patient_once(py::handle nurse, py::handle patient) {
  if (!nurse || !patient || nurse.is(patient) || nurse.is_none() || patient.is_none()) return;
  if (has_patient(nurse, patient)) return;
  internals::add_patient(nurse, patient);
}

std::shared_ptr<const void> hold(py::object obj) {
  return std::shared_ptr<const void>(obj.release().ptr(), ReleasePyObject{});
}

void release_patients(py::handle nurse) { internals::clear_patients(nurse); }

int visit_patients(PyObject* self, visitproc visit, void* arg) {
  const auto* patients = internals::patients_of(self);
  if (!patients) return 0;
  for (PyObject* patient : *patients) Py_VISIT(patient);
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
  for (const auto& h : tape.holds) {
    if (int rc = visit_hold(h, visit, arg)) return rc;
  }
  return 0;
}

void release_tape_holds(velkor::autograd::Tape& tape) {
  // Moved out first: releasing a Python object runs arbitrary code, which may touch the tape.
  auto ops = std::move(tape.ops);
  auto held = std::move(tape.holds);
  tape.ops.clear();
  tape.holds.clear();
  ops.clear();
  held.clear();
}

}  // namespace lumarc::bindings
