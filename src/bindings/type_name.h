// The name of an object's Python type, the one form every message and repr shows it in
// ("ndarray", "MyLayer"; no module).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace lumarc::bindings {

inline std::string type_name(pybind11::handle obj) {
  return pybind11::str(pybind11::type::handle_of(obj).attr("__name__"));
}

}  // namespace lumarc::bindings
