// Keep-alive links between Python objects, recorded once per pair in pybind11's patient lists.
#include "bindings/keep_owner.h"

#include <algorithm>

namespace py = pybind11;

namespace lumarc::bindings {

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
  PyObject* ptr = obj.release().ptr();
  return std::shared_ptr<const void>(ptr, [](const void* p) {
    py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
  });
}

void release_patients(py::handle nurse) {
  auto& patients = py::detail::get_internals().patients;
  if (patients.find(nurse.ptr()) != patients.end()) py::detail::clear_patients(nurse.ptr());
}

}  // namespace lumarc::bindings
