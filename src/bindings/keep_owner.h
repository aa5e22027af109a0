// How the bindings keep Python objects and engine memory alive: the map of every lifetime rule.
//
// Words, each with one meaning here:
//   owner link  a pybind11 "patient": the nurse wrapper keeps the patient alive until the nurse
//               dies or release_patients(nurse). Made by the keep_owner<> call policy
//               (pybind11_casters.h), add_patient_once, and pybind11's own py::keep_alive<>.
//   hold        a std::shared_ptr<const void> made by hold(obj): an engine object's reference to
//               a Python object, released with the GIL from any thread. Tape::holds is a tape's.
//   owner       the object that owns memory something else points into: a tensor's tape or
//               layer, the arrays a borrowing loader reads. keep_owner<> links a tensor's wrapper
//               to its owner's; MatMulOp/AddBiasOp::owner and DataLoader::owner hold it
//               engine-side (a shared_ptr<const void>).
//
// crossing                       | kept alive by                  | the cycle collector sees
// -------------------------------+--------------------------------+-------------------------------
// tensor wrapper of a tape       | owner link tensor -> Tape      | the link, from Tensor's
// tensor (alloc_tensor,          | wrapper (keep_owner<0, 1> or   | tp_traverse (gc_patients)
// push_tensor, a layer's         | keep_owner<0, 2>)              |
// forward)                       |                                |
//   where: bind_core.cpp bind_tape (alloc_tensor, push_tensor); layer_calls.h def_forward
//
// parameter wrappers             | owner link tensor -> layer or  | the link (gc_patients on
// (parameters())                 | model wrapper                  | Tensor)
//                                | (keep_owner<0, 1>)             |
//   where: bind_core.cpp bind_layer, bind_module (parameters)
//
// input wrapper handed to a      | owner link input -> Tape       | the link (gc_patients on
// Python forward                 | wrapper (add_patient_once)     | Tensor)
//   where: py_module.cpp PyModule::forward
//
// tape handed to a Python        | a share of the tape            | the Tape wrapper; the tape's
// forward                        | (enable_shared_from_this)      | holds while it owns the tape
//                                |                                | alone
//   where: py_module.cpp tape_object; autograd/tape.h
//
// JITGraph's model               | owner link graph -> model      | the link, from JITGraph's
//                                | (py::keep_alive<1, 2>)         | tp_traverse (gc_patients)
//   where: bind_training.cpp bind_training (JITGraph.__init__)
//
// JITGraph's traced tape         | owner links graph -> model and | the links; the tape's holds
//                                | tape wrapper, renewed after    | when the graph owns the tape
//                                | each trace                     | alone or with that wrapper
//                                |                                | only
//   where: bind_training.cpp trace_batch (relink), GraphTapeHolds
//
// Python op recorded on a tape   | a hold in Tape::holds until    | reported by the tape's sole
//                                | reset or the tape's end        | owner (TapeHolds,
//                                |                                | GraphTapeHolds), or by nobody
//                                |                                | (below)
//   where: bind_core.cpp bind_tape (record_op)
//
// input from another tape or     | a hold of its wrapper in       | as for a recorded op
// from elsewhere                 | Tape::holds                    |
//   where: layer_calls.h forward_from_python
//
// tensor a Python forward        | a hold of the result in        | as for a recorded op
// returned from elsewhere        | Tape::holds                    |
//   where: py_module.cpp PyModule::forward
//
// layer read by its recorded ops | MatMulOp/AddBiasOp::owner, a   | nothing: engine objects only
//                                | share of the layer             |
//                                | (enable_shared_from_this)      |
//   where: layers/dense_layer.cpp DenseLayer::forward; core/layer.h
//
// arrays of                      | DataLoader::owner, a hold of   | the hold, from DataLoader's
// DataLoader(copy=False)         | (X, y)                         | tp_traverse; no tp_clear (the
//                                |                                | loader never loses its arrays)
//   where: bind_core.cpp bind_data_loader (py::init); loader_arrays.cpp gc_loader_arrays
//
// Tensor.data, Tensor.grad       | the array's base, a capsule    | nothing: a capsule holds no
// (NumPy views)                  | that takes the buffer when the | Python object
//                                | tensor lets go (the retire     |
//                                | hook)                          |
//   where: tensor_views.cpp export_view, base_of, retire; autograd/tensor.cpp set_retire_hook
//
// wrapper with no engine object  | nothing: pybind11's lazily     | -
// (no super().__init__(),        | allocated storage is freed and |
// cls.__new__)                   | the call refused               |
//   where: pybind11_internals.h release_if_uninitialised; pybind11_casters.h initialized_args;
//          initialized.h
//
// a call into any binding still  | the exit guard waits for the   | -
// running when the interpreter   | calls InFlight/NativeCall      |
// exits (daemon threads)         | count, then parks them         |
//   where: native_calls.h InFlight, NativeCall, install_exit_guard; native_calls.cpp
//
// lumarc_core._Meta, the         | the module attribute           | the module's dict
// metaclass of every class       |                                |
//   where: metaclass.cpp lumarc_metaclass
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
