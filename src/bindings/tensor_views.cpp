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
  const float* data;  // the buffer's address, the key in the table while a tensor owns it
  Matrix retired;     // the buffer itself, once its tensor has let go of it
  PyObject* base;     // borrowed: the capsule that owns this record
};

// Live exports by buffer. Guarded by the mutex: the engine reshapes with the GIL released
// (training, inference). Records are created and destroyed with the GIL held.
struct Table {
  std::mutex mutex;
  std::unordered_map<const float*, Exported*> live;
};

// Never destroyed: capsules and tensors may die during interpreter teardown, after static
// destructors would have run.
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
  delete rec;  // frees a retired buffer
}

// The engine's retire hook, called when a tensor reshapes away from a buffer or is destroyed: a
// buffer that views still show moves into their base object.
bool retire(Matrix& old) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.live.find(old.data());
  if (it == t.live.end()) return false;
  it->second->retired.swap(old);
  t.live.erase(it);
  return true;
}

// The base object of `m`'s buffer: the existing one, or a new record. Runs with the GIL, as
// does every capsule's destruction, so a base found in the table stays alive meanwhile.
py::object base_of(Matrix& m) {
  Table& t = table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.live.find(m.data());
    if (it != t.live.end()) return py::reinterpret_borrow<py::object>(it->second->base);
  }
  auto* rec = new Exported{m.data(), Matrix(), nullptr};
  PyObject* capsule = PyCapsule_New(rec, kBaseName, &release_export);
  if (!capsule) {
    delete rec;
    throw py::error_already_set();
  }
  rec->base = capsule;
  std::lock_guard<std::mutex> lock(t.mutex);
  t.live[m.data()] = rec;
  return py::reinterpret_steal<py::object>(capsule);
}

}  // namespace

TensorView export_view(Matrix& m) {
  const py::ssize_t rows = m.rows(), cols = m.cols();
  if (m.size() == 0) return {py::array_t<float>({rows, cols})};  // nothing to share
  const py::ssize_t item = sizeof(float);
  return {py::array_t<float>({rows, cols}, {cols * item, item}, m.data(), base_of(m))};
}

void install_view_retirement() { velkor::autograd::set_retire_hook(&retire); }

}  // namespace lumarc::bindings
