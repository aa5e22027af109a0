// Keep-alive links between Python objects, recorded once per pair in pybind11's patient lists.
#include "bindings/keep_owner.h"

#include <algorithm>

namespace py = pybind11;

namespace lumarc::bindings {

void keep_alive_once(py::handle nurse, py::handle patient) {
  if (!nurse || !patient || nurse.is(patient) || nurse.is_none() || patient.is_none()) return;
  auto& patients = py::detail::get_internals().patients;
  auto it = patients.find(nurse.ptr());
  if (it != patients.end() &&
      std::find(it->second.begin(), it->second.end(), patient.ptr()) != it->second.end()) {
    return;
  }
  py::detail::keep_alive_impl(nurse, patient);
}

void release_patients(py::handle nurse) {
  auto& patients = py::detail::get_internals().patients;
  if (patients.find(nurse.ptr()) != patients.end()) py::detail::clear_patients(nurse.ptr());
}

}  // namespace lumarc::bindings
