// The base objects of exported tensor buffers and the table that finds a buffer's base.
#include "bindings/tensor_views.h"

#include <mutex>
#include <unordered_map>

namespace py = pybind11;
using velkor::autograd::Matrix;

namespace lumarc::bindings {
namespace {

// What a view's base object owns.
struct Exported {
  const float* data;  // the buffer's address, the key in the table while it is the tensor's
  PyObject* wrapper;  // strong: the tensor, and so its storage, stays alive meanwhile
  Matrix retired;     // the buffer itself, once the engine has reshaped away from it
  PyObject* base;     // borrowed: the capsule that owns this record
};

// Live exports by buffer. Guarded by the mutex: the engine reshapes with the GIL released
// (training, inference). Records are created and destroyed with the GIL held.
struct Table {
  std::mutex mutex;
  std::unordered_map<const float*, Exported*> live;
};

// Never destroyed: capsules may die during interpreter teardown, after static destructors
// would have run.
Table& table() {
  static Table* t = new Table;
  return *t;
}

constexpr const char* kBaseName = "lumarc_core.tensor_buffer";

// The capsule's destructor, run with the GIL when the last view of the buffer is gone.
void release_export(PyObject* capsule) {
  auto* rec = static_cast<Exported*>(PyCapsule_GetPointer(capsule, kBaseName));
  if (!rec) return;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.live.find(rec->data);
    if (it != t.live.end() && it->second == rec) t.live.erase(it);
  }
  // Outside the lock: dropping the wrapper may free the tensor's owner and run Python code.
  Py_DECREF(rec->wrapper);
  delete rec;  // frees a retired buffer
}

// The engine's retire hook: a buffer that views still show moves into their base object.
bool retire(Matrix& old) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.live.find(old.data());
  if (it == t.live.end()) return false;
  it->second->retired.swap(old);
  t.live.erase(it);
  return true;
}

// The base object of `m`'s buffer: the existing one, or a new record.
py::object base_of(Matrix& m, py::handle wrapper) {
  Table& t = table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.live.find(m.data());
    // The record holds the wrapper, and a tensor has one wrapper at a time; a record for
    // another wrapper cannot show this tensor's buffer, so it is replaced below.
    if (it != t.live.end() && it->second->wrapper == wrapper.ptr()) {
      return py::reinterpret_borrow<py::object>(it->second->base);
    }
  }
  auto* rec = new Exported{m.data(), wrapper.inc_ref().ptr(), Matrix(), nullptr};
  PyObject* capsule = PyCapsule_New(rec, kBaseName, &release_export);
  if (!capsule) {
    Py_DECREF(rec->wrapper);
    delete rec;
    throw py::error_already_set();
  }
  rec->base = capsule;
  std::lock_guard<std::mutex> lock(t.mutex);
  t.live[m.data()] = rec;
  return py::reinterpret_steal<py::object>(capsule);
}

}  // namespace

TensorView export_view(Matrix& m, py::handle wrapper) {
  const py::ssize_t rows = m.rows(), cols = m.cols();
  if (m.size() == 0) return {py::array_t<float>({rows, cols})};  // nothing to share
  const py::ssize_t item = sizeof(float);
  return {py::array_t<float>({rows, cols}, {cols * item, item}, m.data(), base_of(m, wrapper))};
}

void install_view_retirement() { velkor::autograd::set_retire_hook(&retire); }

}  // namespace lumarc::bindings
