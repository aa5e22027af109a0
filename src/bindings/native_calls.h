// Native calls in flight and interpreter exit. A call that releases the GIL (fast_fit,
// fast_loop, evaluate, predict) may still run on a daemon thread when the interpreter exits.
// Python 3.12 ends a thread that asks for the GIL once finalisation has begun (PyThread_exit_thread,
// which unwinds C++ frames through noexcept destructors: std::terminate), and the C runtime's
// exit handlers tear OpenBLAS down under a thread still inside it. So exit is held back, for a
// bounded time, until every call in flight has reached a safe point and parked its thread there
// for good: a batch boundary, or the moment before it would take the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>

namespace lumarc::bindings {

// Set once the interpreter has begun to exit (our atexit function, run before finalisation).
extern std::atomic<bool> exit_requested;

// Releases the GIL for one native call and counts the call as in flight, from before the
// release until the GIL is held again: a thread waiting for the GIL after its work is still
// counted, so the exit guard waits for it (with the GIL released) instead of letting
// finalisation end it inside the acquire. Parks the thread instead, on both sides of the work,
// when the interpreter is already exiting. Make it with the GIL held.
class NativeCall {
 public:
  NativeCall();
  ~NativeCall();
  NativeCall(const NativeCall&) = delete;
  NativeCall& operator=(const NativeCall&) = delete;

 private:
  struct Counted {
    Counted();
    ~Counted();
  };
  Counted counted_;                  // made first, ended last: after the GIL is back
  pybind11::gil_scoped_release nogil_;
};

// When the interpreter is exiting and this thread does not hold the GIL, parks the thread for
// good (it never returns); otherwise returns at once. Call it before taking the GIL from a thread
// that may have released it, and at batch boundaries.
void park_if_exiting();

// Registers the atexit function that sets exit_requested and waits, with the GIL released and
// for at most a few seconds, until no native call is in flight. Called once, at import.
void install_exit_guard();

}  // namespace lumarc::bindings
