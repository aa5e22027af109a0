// How the bindings keep Python objects and engine memory alive: the map of every lifetime rule.
//
// Words, each with one meaning here:
//   owner link  a pybind11 "patient": the nurse wrapper keeps the patient alive until the nurse
//               dies or release_patients(nurse). Made by the keep_owner<> call policy
//               (pybind11_casters.h), add_patient_once, and pybind11's own py::keep_alive<>.
//   hold        a std::shared_ptr<const void> made by hold(obj): an engine object's reference to
//               a Python object, released with the GIL from any thread. Tape::holds is a tape's.
//   owner       the engine object a shared_ptr<const void> named `owner` keeps alive for an
//               engine object that points into it (MatMulOp/AddBiasOp::owner, DataLoader::owner).
//
// | crossing                                   | kept alive by                                   | the cycle collector sees                          | where                                            |
// |--------------------------------------------|-------------------------------------------------|---------------------------------------------------|--------------------------------------------------|
// | tensor wrapper of a tape tensor            | owner link tensor -> Tape wrapper               | the link, from Tensor's tp_traverse (gc_patients) | bind_core.cpp bind_tape: alloc_tensor,           |
// |   (alloc_tensor, push_tensor, forward)     |   (keep_owner<0, 1>, <0, 2>)                    |                                                   |   push_tensor; layer_calls.h def_forward         |
// | parameter wrappers (parameters())          | owner link tensor -> layer/model wrapper        | the link (gc_patients on Tensor)                  | bind_core.cpp bind_layer, bind_module: parameters|
// | input wrapper handed to a Python forward   | owner link input -> Tape wrapper                | the link (gc_patients on Tensor)                  | py_module.cpp PyModule::forward                  |
// | tape handed to a Python forward            | a share of the tape (enable_shared_from_this)   | the Tape wrapper; its holds if it owns it alone   | py_module.cpp tape_object; autograd/tape.h       |
// | JITGraph's model                           | owner link graph -> model (py::keep_alive<1, 2>)| the link, from JITGraph's tp_traverse             | bind_training.cpp bind_training: JITGraph init  |
// | JITGraph's traced tape                     | owner links graph -> model, tape wrapper        | the links; the tape's holds when the graph owns   | bind_training.cpp trace_batch (relink),          |
// |                                            |   (release_patients, add_patient_once)          |   the tape alone or with that wrapper only        |   GraphTapeHolds                                 |
// | Python op recorded on a tape               | hold in Tape::holds until reset or the tape ends| by the tape's sole owner (TapeHolds,              | bind_core.cpp bind_tape: record_op               |
// |                                            |                                                 |   GraphTapeHolds), or by nobody (see below)       |                                                  |
// | input from another tape / elsewhere        | hold of its wrapper in Tape::holds              | as above                                          | layer_calls.h forward_from_python                |
// | tensor a Python forward returned from      | hold of the result in Tape::holds               | as above                                          | py_module.cpp PyModule::forward                  |
// |   elsewhere                                |                                                 |                                                   |                                                  |
// | layer read by its recorded ops             | MatMulOp/AddBiasOp::owner, a share of the layer | nothing (engine-only, no Python object)           | layers/dense_layer.cpp DenseLayer::forward;      |
// |                                            |   (enable_shared_from_this)                     |                                                   |   core/layer.h                                   |
// | arrays of DataLoader(copy=False)           | DataLoader::owner, a hold of (X, y)             | the hold, from DataLoader's tp_traverse; no       | bind_core.cpp bind_data_loader (py::init);       |
// |                                            |                                                 |   tp_clear (the loader never loses its arrays)    |   loader_arrays.cpp gc_loader_arrays             |
// | Tensor.data / Tensor.grad NumPy views      | the array's base, a capsule owning the buffer   | nothing (a capsule holds no Python objects)       | tensor_views.cpp export_view, base_of; the       |
// |                                            |   once the tensor lets go (retire hook)         |                                                   |   retire hook in autograd/tensor.cpp             |
// | wrapper without an engine object           | nothing: lazily allocated storage is freed and  | -                                                 | pybind11_internals.h release_if_uninitialised;   |
// |   (no super().__init__(), cls.__new__)     |   the call refused (initialized_args)           |                                                   |   initialized.h, pybind11_casters.h              |
// | a call running when the interpreter exits  | the exit guard waits for calls counted by       | -                                                 | native_calls.h InFlight, NativeCall;             |
// |   (daemon threads)                         |   InFlight/NativeCall, then parks them          |                                                   |   native_calls.cpp                               |
// | lumarc_core._Meta, every class's metaclass | the module attribute                            | the module's dict                                 | metaclass.cpp lumarc_metaclass                   |
//
// The types whose wrappers can be nurses (Tensor, Tape, JITGraph) are made collectable by
// custom_type_setup(gc_patients<...>): tp_traverse reports the patients and, through the Extra
// argument, the holds of a tape the wrapper owns alone; tp_clear drops both. A tape's holds are
// reported by the one Python object that owns the tape: its Tape wrapper when that is the tape's
// only owner (solely_owned), or the JITGraph that traced it when the graph is the only owner or
// keeps the tape's wrapper too. A tape shared in any other way is reported by nobody: reporting
// it twice would let the collector free objects still in use, reporting it never only delays its
// collection. A hold is reported only while its owner is its only user (visit_hold).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "autograd/tape.h"
#include "bindings/pybind11_internals.h"

namespace lumarc::bindings {

// Makes `nurse` keep `patient` alive until the nurse dies or release_patients(nurse).
void add_patient_once(pybind11::handle nurse, pybind11::handle patient);

// Drops everything the nurse keeps alive.
void release_patients(pybind11::handle nurse);

// Whether add_patient_once(nurse, patient) has linked the two.
bool has_patient(pybind11::handle nurse, pybind11::handle patient);

// An engine-side handle on a Python object, for engine objects that must keep it alive. Its
// last release takes the GIL itself, so the engine may drop it from any thread.
std::shared_ptr<const void> hold(pybind11::object obj);

// Reports to the collector the Python object `h` holds, if it comes from hold() and nothing
// else shares it; call only from the tp_traverse of the hold's owner.
int visit_hold(const std::shared_ptr<const void>& h, visitproc visit, void* arg);

// Reports to the collector the Python objects `tape` holds; call only from the
// tp_traverse of the tape's sole owner.
int visit_tape_holds(const velkor::autograd::Tape& tape, visitproc visit, void* arg);

// Releases the tape's recorded ops and the Python objects it holds, for a tp_clear of the
// tape's sole owner: the tape is unreachable garbage, so it will never be replayed.
void release_tape_holds(velkor::autograd::Tape& tape);

// custom_type_setup callback for a class whose wrappers can be nurses: makes the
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
  std::shared_ptr<T>* holder = internals::shared_holder<T>(self);
  return holder && holder->use_count() == 1 ? holder->get() : nullptr;
}

}  // namespace lumarc::bindings

