// Copying or borrowing the matrix arguments of DataLoader, and the collector's view of the
// arrays a borrowing loader keeps alive.
#include "bindings/loader_arrays.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/keep_owner.h"
#include "bindings/pybind11_internals.h"
#include "bindings/type_name.h"

namespace py = pybind11;
using velkor::core::DataLoader;

namespace lumarc::bindings {
namespace {

// What the caller passed, for error messages: "list", "a 3-D float32 array", ...
std::string describe(py::handle obj) {
  if (!py::isinstance<py::array>(obj)) {
    return type_name(obj);
  }
  auto a = py::reinterpret_borrow<py::array>(obj);
  std::string what =
      "a " + std::to_string(a.ndim()) + "-D " + std::string(py::str(a.dtype())) + " array";
  if (!(a.flags() & py::array::c_style)) what += " that is not C-contiguous";
  return what;
}

}  // namespace

Matrix copied_matrix(const MatrixArg& arg, const char* name) {
  if (arg.converted) return *arg.converted;
  Matrix m;
  if (!internals::convert_with_caster(arg.obj, m)) {
    throw py::type_error(std::string("DataLoader: ") + name + " does not convert to float32, got " +
                         describe(arg.obj));
  }
  return m;
}

velkor::core::MatrixSpan borrowed_matrix(MatrixArg& arg, const char* name) {
  // array_t's check: an ndarray (or subclass) whose dtype is the native float32, C-contiguous.
  using Float32C = py::array_t<float, py::array::c_style>;
  // The argument's caster let through arrays with 1 or 2 dimensions only.
  if (arg.converted || !Float32C::check_(arg.obj)) {
    throw py::type_error(std::string("DataLoader(copy=False): ") + name +
                         " must be a C-contiguous float32 NumPy array with 1 or 2 dimensions "
                         "(np.memmap included), got " +
                         describe(arg.obj) +
                         "; pass "
                         "np.ascontiguousarray(" +
                         name + ", dtype=np.float32), or copy=True");
  }
  auto a = py::reinterpret_borrow<py::array>(arg.obj);
  if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) != 0) {
    a = py::array(a.dtype(), std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()),
                  a.data());  // copies into fresh, aligned memory
    arg.obj = a;
  }
  const py::ssize_t rows = a.shape(0);
  const py::ssize_t cols = a.ndim() == 2 ? a.shape(1) : 1;
  return velkor::core::MatrixSpan{static_cast<const float*>(a.data()), rows, cols};
}

void gc_loader_arrays(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    Py_VISIT(Py_TYPE(self));  // heap types are referenced by their instances
    const auto* loader = internals::constructed_value<DataLoader>(self);
    if (!loader) return 0;
    return loader->borrows() ? visit_hold(loader->owner(), visit, arg) : 0;
  };
  // No tp_clear: the arrays cannot lead back to the loader but through objects that have one
  // (an np.memmap's attribute dict); a borrowing loader must never lose its arrays while it
  // lives.
}

}  // namespace lumarc::bindings
