// Calls in flight and interpreter exit. A daemon thread may be inside the module when the
// interpreter exits: in any binding (converting arrays, importing a module, running Python code
// such as a NumPy function, which may let the GIL go), in a call that releases the GIL
// (fast_fit, fast_loop, evaluate, predict, the weight file), or in Python code the engine calls
// (a Python model's forward, a Python op, the training hooks). Python 3.12 ends a thread that
// asks for the GIL once finalisation has begun (PyThread_exit_thread), unwinding C++ frames
// through noexcept destructors into std::terminate and releasing Python objects without the
// GIL, and the C runtime's exit handlers tear OpenBLAS down under a thread still inside it. So
// every entry into the module counts as a call in flight (install_exit_guard redirects every
// binding and every instance deallocation through InFlight), and exit is held back, for a
// bounded time, until every such call has returned or reached a safe point, where its thread
// parks for good: the entry into a binding, a batch boundary, or the moment before it would
// call into Python or take the GIL. The thread that runs the exit is never parked: atexit
// handlers and finalizers may use the library as usual.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>

namespace lumarc::bindings {

// Set once the interpreter has begun to exit (our atexit function, run before finalisation).
extern std::atomic<bool> exit_requested;

// Counts one call as in flight while it lives; parks the thread at construction when the
// interpreter is already exiting.
class InFlight {
 public:
  InFlight();
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Releases the GIL for one native call and counts the call as in flight from before the release
// until the GIL is held again: a thread waiting for the GIL after its work is still counted, so
// the exit guard waits for it (with the GIL released) instead of letting finalisation end it
// inside the acquire. Parks the thread instead, on both sides of the work, when the interpreter
// is already exiting. Make it with the GIL held.
class NativeCall {
 public:
  NativeCall();
  ~NativeCall();
  NativeCall(const NativeCall&) = delete;
  NativeCall& operator=(const NativeCall&) = delete;

 private:
  InFlight counted_;  // made first, ended last: after the GIL is back
  pybind11::gil_scoped_release nogil_;
};

// When the interpreter is exiting and this is not the thread running the exit, parks the thread
// for good (releasing the GIL first if it holds it; it never returns); otherwise returns at once.
// Call it before taking the GIL or calling into Python from C++, and at batch boundaries.
void park_if_exiting();

// How many calls are in flight in the process, in any thread, the caller's own call included:
// every call into the module is counted (set_blas refuses to switch while another one runs).
long calls_in_flight();

// Counts every call into `m` as in flight from the moment Python makes it until it returns (its
// arguments' and result's conversions and its error messages included): every function and
// method of the module and its classes (constructors, properties, pickling), and the
// deallocation of their instances (which runs engine destructors that release Python objects).
// Then registers the atexit function that sets exit_requested and waits, with the GIL released
// and for at most a few seconds, until no call is in flight. Called once, at the end of the
// import, after every registration.
void install_exit_guard(pybind11::module_& m);

}  // namespace lumarc::bindings
