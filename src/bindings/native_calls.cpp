// Calls in flight, the entries that count them and the atexit function that waits for them
// (see native_calls.h).
#include "bindings/native_calls.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bindings/pybind11_internals.h"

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
  // The lock only once the exit waits: it sets exit_requested before it reads in_flight under
  // the lock, so a last call that ends meanwhile sees the flag and wakes it.
  if (in_flight.fetch_sub(calls) == calls && exit_requested.load()) {
    std::lock_guard<std::mutex> lock(flight_mutex());
    flight_done().notify_all();
  }
}

[[noreturn]] void park() {
  // Released for the exiting thread; the thread state is left to finalisation.
  if (PyGILState_Check()) PyEval_SaveThread();
  leave(calls_on_this_thread);
  calls_on_this_thread = 0;
  // The process ends around this thread; it touches nothing again.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// What every function object of the module calls: pybind11's dispatcher, counted.
PyObject* counted_dispatch(PyObject* self, PyObject* args, PyObject* kwargs) {
  InFlight call;
  static const auto dispatch = reinterpret_cast<PyCFunctionWithKeywords>(
      reinterpret_cast<void (*)()>(internals::function_dispatcher()));
  return dispatch(self, args, kwargs);
}

// The tp_dealloc of every class of the module: pybind11's, counted. Destroying an engine object
// releases the Python objects it held (a tape's ops, a graph's model), whose finalizers may run
// Python code.
destructor pybind11_dealloc = nullptr;
void counted_dealloc(PyObject* self) {
  InFlight call;
  pybind11_dealloc(self);
}

// Redirects `value` (an attribute of the module or of one of its classes) through
// counted_dispatch: a function, a method (an instancemethod), a static or class method, or each
// accessor of a property.
void count_calls(py::handle value) {
  PyObject* obj = value.ptr();
  if (PyInstanceMethod_Check(obj)) obj = PyInstanceMethod_GET_FUNCTION(obj);
  if (PyObject_TypeCheck(obj, &PyStaticMethod_Type) ||
      PyObject_TypeCheck(obj, &PyClassMethod_Type)) {
    count_calls(py::handle(obj).attr("__func__"));
    return;
  }
  if (PyObject_TypeCheck(obj, &PyProperty_Type)) {
    for (const char* accessor : {"fget", "fset", "fdel"}) {
      count_calls(py::handle(obj).attr(accessor));
    }
    return;
  }
  internals::redirect_function(obj, &counted_dispatch);
}

void count_class_calls(py::handle cls) {
  // A copy of the class's mapping proxy.
  for (auto [name, value] : py::dict(cls.attr("__dict__"))) count_calls(value);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (type->tp_dealloc == pybind11_dealloc) type->tp_dealloc = &counted_dealloc;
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

void install_exit_guard(py::module_& m) {
  // A forked child has only the thread that forked: the calls of the others never end there,
  // and its exit would wait for them in vain.
  pthread_atfork(nullptr, nullptr, [] { in_flight.store(calls_on_this_thread); });
  pybind11_dealloc = internals::instance_dealloc();
  const py::object metaclass = m.attr("_Meta");
  for (auto [name, value] : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    // The module's classes are those of its metaclass (_Meta itself is a plain Python type).
    if (py::type::handle_of(value).is(metaclass)) {
      count_class_calls(value);
    } else {
      count_calls(value);
    }
  }
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    exiting_thread.store(std::this_thread::get_id());
    exit_requested.store(true);
    py::gil_scoped_release nogil;  // calls in flight may need it to reach their next boundary
    std::unique_lock<std::mutex> lock(flight_mutex());
    flight_done().wait_for(lock, std::chrono::seconds(5), [] { return in_flight.load() == 0; });
  }));
}

}  // namespace lumarc::bindings
