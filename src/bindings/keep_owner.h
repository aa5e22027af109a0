// The keep_owner call policy. Engine tensors reach Python as non-owning wrappers; keep_owner
// makes such a wrapper keep the tensor's owner (tape, layer or model) alive, so a tensor kept
// in Python never outlives its storage. Unlike py::keep_alive it links a pair only once, so a
// call repeated in a training loop does not pile up references.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

namespace lumarc::bindings {

// Makes `nurse` keep `patient` alive until the nurse dies or release_patients(nurse).
void keep_alive_once(pybind11::handle nurse, pybind11::handle patient);

// Drops everything the nurse keeps alive.
void release_patients(pybind11::handle nurse);

// Whether keep_alive_once(nurse, patient) has linked the two.
bool keeps_alive(pybind11::handle nurse, pybind11::handle patient);

// An engine-side handle on a Python object, for engine objects that must keep it alive. Its
// last release takes the GIL itself, so the engine may drop it from any thread.
std::shared_ptr<const void> hold(pybind11::object obj);

// After the call, argument Nurse keeps argument Patient alive (1 is self, 0 the result; when
// the result is a list, each element is a nurse). Only wrappers this call created are linked:
// an existing wrapper is linked to its tensor's owner already, and a tensor's owner never
// changes.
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
    if (!nurse || !patient) return;  // the call failed; the error is on its way
    // A new result has no reference but the one being returned (or the list's, for items).
    if (PyList_Check(nurse.ptr())) {
      for (handle item : reinterpret_borrow<list>(nurse)) {
        if (Py_REFCNT(item.ptr()) == 1) lumarc::bindings::keep_alive_once(item, patient);
      }
    } else if (Nurse != 0 || Py_REFCNT(nurse.ptr()) == 1) {
      lumarc::bindings::keep_alive_once(nurse, patient);
    }
  }
};

}  // namespace pybind11::detail
