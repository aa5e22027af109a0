// The pickled state of a model (Module and Sequential): its children as their Python objects, so
// that pickle's memo keeps a layer shared by two parents one object.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/pickling.h"
#include "bindings/pybind11_internals.h"
#include "bindings/type_name.h"
#include "core/module.h"

namespace lumarc::bindings {

inline pybind11::tuple module_state(const velkor::core::Module& self) {
  pybind11::list children;
  for (const auto& child : self.children) children.append(pybind11::cast(child));
  return pybind11::make_tuple(children);
}

// The children of a state module_state wrote, every one checked before the caller builds
// anything. `who` is the class name.
inline std::vector<std::shared_ptr<velkor::core::Layer>> children_from_state(
    const pybind11::tuple& state, const char* who) {
  namespace py = pybind11;
  require_state_size(state, 1, who);
  if (!py::isinstance<py::list>(state[0])) {
    throw py::type_error(std::string(who) +
                         ".__setstate__: state item 0 (the children) must be "
                         "a list, got " +
                         describe_item(state[0]));
  }
  const py::list children = state[0];
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::string child = std::string(who) + ".__setstate__: child " + std::to_string(i);
    if (!py::isinstance<velkor::core::Layer>(children[i])) {
      throw py::type_error(child + " must be a Layer, got " + describe_item(children[i]));
    }
    // Inside one pickle, only the module being restored and the modules around it are still
    // unbuilt here: a child among them would make the module contain itself.
    if (internals::release_if_uninitialised(children[i])) {
      const std::string cls = type_name(children[i]);
      throw py::value_error(child + " (" + cls +
                            ") holds no engine object yet: a module cannot contain itself, "
                            "and an unconstructed layer cannot be a child");
    }
  }
  std::vector<std::shared_ptr<velkor::core::Layer>> out;
  for (py::handle child : children)
    out.push_back(child.cast<std::shared_ptr<velkor::core::Layer>>());
  return out;
}

}  // namespace lumarc::bindings
