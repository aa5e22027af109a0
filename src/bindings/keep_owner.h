// The keep_owner call policy. Engine tensors reach Python as non-owning wrappers; keep_owner
// makes such a wrapper keep the tensor's owner (tape, layer or model) alive, so a tensor kept
// in Python never outlives its storage. Unlike py::keep_alive it links a pair only once, so a
// call repeated in a training loop does not pile up references.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace lumarc::bindings {

// Makes `nurse` keep `patient` alive until the nurse dies or release_patients(nurse).
void keep_alive_once(pybind11::handle nurse, pybind11::handle patient);

// Drops everything the nurse keeps alive.
void release_patients(pybind11::handle nurse);

// After the call, argument Nurse keeps argument Patient alive (1 is self, 0 the result; when
// the result is a list, each element is a nurse).
template <std::size_t Nurse, std::size_t Patient>
struct keep_owner {};

}  // namespace lumarc::bindings

namespace pybind11::detail {

template <std::size_t Nurse, std::size_t Patient>
struct process_attribute<lumarc::bindings::keep_owner<Nurse, Patient>>
    : public process_attribute_default<lumarc::bindings::keep_owner<Nurse, Patient>> {
  static handle argument(function_call& call, handle ret, std::size_t n) {
    if (n == 0) return ret;
    if (n == 1 && call.init_self) return call.init_self;
    return n <= call.args.size() ? call.args[n - 1] : handle();
  }
  static void postcall(function_call& call, handle ret) {
    handle nurse = argument(call, ret, Nurse);
    handle patient = argument(call, ret, Patient);
    if (PyList_Check(nurse.ptr())) {
      for (handle item : reinterpret_borrow<list>(nurse)) {
        lumarc::bindings::keep_alive_once(item, patient);
      }
    } else {
      lumarc::bindings::keep_alive_once(nurse, patient);
    }
  }
};

}  // namespace pybind11::detail
