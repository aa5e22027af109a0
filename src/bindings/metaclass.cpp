// lumarc_core._Meta: pybind11's metaclass under a name pickle can find (see metaclass.h).
#include "bindings/metaclass.h"

#include "bindings/pybind11_internals.h"

namespace py = pybind11;

namespace lumarc::bindings {

namespace {
constexpr const char* kName = "_Meta";
}

py::metaclass lumarc_metaclass(py::module_& m) {
  if (!py::hasattr(m, kName)) {
    py::handle base = internals::default_metaclass();
    py::dict namespace_;
    // What pickle and cloudpickle look up: getattr(import(__module__), __qualname__) must be it.
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = kName;
    namespace_["__doc__"] =
        "Metaclass of lumarc_core's classes: pybind11's own, importable by name so that "
        "subclasses defined in __main__ can be pickled by value.";
    py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));
    m.attr(kName) = type(kName, py::make_tuple(base), namespace_);
  }
  // The module attribute keeps the metaclass alive; py::metaclass holds a borrowed handle.
  return py::metaclass(m.attr(kName));
}

}  // namespace lumarc::bindings
