// Refusing uninitialised wrappers, for the initialized_args call policy (pybind11_casters.h) and
// for bindings that check an argument themselves. An uninitialised wrapper holds no engine object
// yet: a Python subclass whose __init__ has not called super().__init__() is one, and so is an
// object made with cls.__new__(cls); pybind11 would hand the bound function raw, unconstructed
// storage for it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bindings/pybind11_internals.h"
#include "bindings/type_name.h"

namespace lumarc::bindings {

// Raises TypeError("<where>: <what> is not initialised; ...") for an uninitialised `arg`.
[[noreturn]] inline void refuse_uninitialised(pybind11::handle arg, const std::string& where,
                                              const std::string& what) {
  throw pybind11::type_error(where + ": " + what + " is not initialised; " + type_name(arg) +
                             ".__init__ must call super().__init__() first, before using it");
}

inline void require_initialized(pybind11::handle arg, const std::string& where,
                                const std::string& what) {
  if (internals::release_if_uninitialised(arg)) refuse_uninitialised(arg, where, what);
}

}  // namespace lumarc::bindings
