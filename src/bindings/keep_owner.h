// How the bindings keep Python objects alive: every rule in one place.
//
// Two mechanisms, each visible to Python's cycle collector:
//
// 1. Owner links (keep_owner, keep_alive_once, py::keep_alive): a wrapper of a tensor that
//    belongs to someone else keeps that owner (tape, layer, model) alive; a JITGraph keeps its
//    model's Python object and its traced tape's wrapper alive. The links are pybind11
//    "patients" of the nurse wrapper; the types that can be nurses report them from
//    tp_traverse and drop them in tp_clear (gc_patients), so a model that stores its own graph
//    or parameters is collected.
// 2. Tape holds (hold): Python objects a tape's recorded pass relies on (recorded Python ops,
//    inputs borrowed from another tape, a tensor a Python forward returned from elsewhere) sit
//    in Tape::keep_alive until reset or the tape's end. They are reported by the one Python
//    object that owns the tape: its Tape wrapper when that is the tape's only owner, or the
//    JITGraph that traced it when the graph is the only owner or keeps the tape's wrapper too.
//    A tape shared in any other way is reported by nobody: reporting it twice would let the
//    collector free objects still in use, reporting it never only delays its collection.
//    A borrowing DataLoader holds the arrays it reads the same way (DataLoader::owner), reported
//    by its wrapper (loader_arrays.h).
//
// NumPy views of tensors keep only the buffer they show alive (tensor_views.h), nothing else.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "autograd/tape.h"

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

// Reports to the collector the Python object `h` holds, if it comes from hold() and nothing
// else shares it; call only from the tp_traverse of the hold's owner.
int visit_hold(const std::shared_ptr<const void>& h, visitproc visit, void* arg);

// Reports to the collector the Python objects `tape` holds (mechanism 2); call only from the
// tp_traverse of the tape's sole owner.
int visit_tape_holds(const velkor::autograd::Tape& tape, visitproc visit, void* arg);

// Releases the tape's recorded ops and the Python objects it holds, for a tp_clear of the
// tape's sole owner: the tape is unreachable garbage, so it will never be replayed.
void release_tape_holds(velkor::autograd::Tape& tape);

// custom_type_setup callback for a class whose wrappers can be nurses (mechanism 1): makes the
// type collectable, reporting its patients and then `Extra::visit(self, visit, arg)`, and
// clearing both in tp_clear (`Extra::clear(self)`).
struct NoExtra {
  static int visit(PyObject*, visitproc, void*) { return 0; }
  static void clear(PyObject*) {}
};
int visit_patients(PyObject* self, visitproc visit, void* arg);

template <class Extra = NoExtra>
void gc_patients(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    Py_VISIT(Py_TYPE(self));  // heap types are referenced by their instances
    if (int rc = visit_patients(self, visit, arg)) return rc;
    return Extra::visit(self, visit, arg);
  };
  type->tp_clear = [](PyObject* self) -> int {
    Extra::clear(self);
    release_patients(self);
    return 0;
  };
}

// The engine object a wrapper holds through a shared_ptr holder when this wrapper is its only
// owner; null otherwise (another owner may report it, or nobody must).
template <class T>
T* solely_owned(PyObject* self) {
  auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
  auto v_h = inst->get_value_and_holder();
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  auto& holder = v_h.template holder<std::shared_ptr<T>>();
  return holder.use_count() == 1 ? holder.get() : nullptr;
}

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
