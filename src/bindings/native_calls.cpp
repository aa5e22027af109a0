// Native calls in flight and the atexit function that waits for them (see native_calls.h).
#include "bindings/native_calls.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace lumarc::bindings {

std::atomic<bool> exit_requested{false};

namespace {

std::atomic<long> in_flight{0};
std::atomic<std::thread::id> exiting_thread{};  // the thread that ran the atexit function
thread_local long calls_on_this_thread = 0;
// Never destroyed: parked threads and the C runtime's exit handlers may outlive static objects.
std::mutex& flight_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& flight_done() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

void leave(long calls) {
  if (calls == 0) return;
  std::lock_guard<std::mutex> lock(flight_mutex());
  if (in_flight.fetch_sub(calls) == calls) flight_done().notify_all();
}

[[noreturn]] void park() {
  // Released for the exiting thread; the thread state is left to finalisation.
  if (PyGILState_Check()) PyEval_SaveThread();
  leave(calls_on_this_thread);
  calls_on_this_thread = 0;
  // The process ends around this thread; it touches nothing again.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

InFlight::InFlight() {
  ++calls_on_this_thread;
  in_flight.fetch_add(1);  // before the check, so the exit guard either waits for it or it parks
  park_if_exiting();
}

InFlight::~InFlight() {
  --calls_on_this_thread;
  leave(1);
}

NativeCall::NativeCall() { park_if_exiting(); }

NativeCall::~NativeCall() { park_if_exiting(); }

void park_if_exiting() {
  if (exit_requested.load() && exiting_thread.load() != std::this_thread::get_id()) park();
}

long calls_in_flight() { return in_flight.load(); }

void install_exit_guard() {
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    exiting_thread.store(std::this_thread::get_id());
    exit_requested.store(true);
    py::gil_scoped_release nogil;  // calls in flight may need it to reach their next boundary
    std::unique_lock<std::mutex> lock(flight_mutex());
    flight_done().wait_for(lock, std::chrono::seconds(5), [] { return in_flight.load() == 0; });
  }));
}

}  // namespace lumarc::bindings
