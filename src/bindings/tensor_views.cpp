// Bookkeeping of exported tensor buffers: which wrapper each belongs to, and the retired
// buffers each wrapper keeps until it dies.
#include "bindings/tensor_views.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using velkor::autograd::Matrix;

namespace lumarc::bindings {
namespace {

struct Exports {
  std::vector<const float*> buffers;  // exported and still live in the engine
  std::vector<Matrix> retired;        // reshaped away while views may remain
  py::object watcher;                 // weak reference whose callback releases all of this
};

// Guarded by `mutex`: the engine reshapes with the GIL released (training, inference).
struct Registry {
  std::mutex mutex;
  std::unordered_map<const float*, PyObject*> owner_of;  // buffer -> the wrapper that showed it
  std::unordered_map<PyObject*, Exports> exports;        // wrapper -> its buffers
};

// Never destroyed: at process exit the interpreter is gone, and destroying the Python objects
// held here then would crash. The operating system reclaims it all.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

bool retire(Matrix& old) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.owner_of.find(old.data());
  if (it == r.owner_of.end()) return false;
  Exports& e = r.exports[it->second];
  r.owner_of.erase(it);
  e.retired.emplace_back();
  e.retired.back().swap(old);
  return true;
}

// Runs with the GIL when a wrapper that exported buffers is deallocated: no view of it is
// left, so its retired buffers can go.
void release(PyObject* wrapper) {
  Registry& r = registry();
  Exports gone;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.exports.find(wrapper);
    if (it == r.exports.end()) return;
    gone = std::move(it->second);
    r.exports.erase(it);
    for (const float* p : gone.buffers) {
      auto o = r.owner_of.find(p);
      if (o != r.owner_of.end() && o->second == wrapper) r.owner_of.erase(o);
    }
  }
  // `gone` (its matrices and the weak reference) is released here, outside the lock.
}

}  // namespace

MatrixView export_view(Matrix& m, py::handle wrapper) {
  if (m.data()) {
    Registry& r = registry();
    bool new_wrapper = false;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      auto [it, inserted] = r.owner_of.emplace(m.data(), wrapper.ptr());
      if (inserted || it->second != wrapper.ptr()) {
        it->second = wrapper.ptr();
        Exports& e = r.exports[wrapper.ptr()];
        e.buffers.push_back(m.data());
        new_wrapper = !e.watcher;
      }
    }
    if (new_wrapper) {
      PyObject* key = wrapper.ptr();
      py::cpp_function on_death([key](py::handle) { release(key); });
      py::object watcher = py::weakref(wrapper, on_death);
      std::lock_guard<std::mutex> lock(r.mutex);
      r.exports[key].watcher = std::move(watcher);
    }
  }
  return view_of(m);
}

void install_view_retirement() { velkor::autograd::set_retire_hook(&retire); }

}  // namespace lumarc::bindings
