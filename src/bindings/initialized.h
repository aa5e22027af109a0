// The initialized_args call policy: refuses a call in which `self` or another argument is a
// wrapper that holds no engine object yet. A Python subclass whose __init__ has not called
// super().__init__() is such a wrapper, and so is an object made with cls.__new__(cls); pybind11
// would hand the bound function raw, unconstructed storage for it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace lumarc::bindings {

struct initialized_args {};

// Whether `arg` may be handed to a bound function: anything but a wrapper of a bound class
// that holds no engine object. For such a wrapper, storage that pybind11 allocated lazily while
// converting it is released, so that it stays uninitialised.
inline bool initialized(pybind11::handle arg) {
  namespace detail = pybind11::detail;
  const detail::type_info* type = arg ? detail::get_type_info(Py_TYPE(arg.ptr())) : nullptr;
  if (!type) return true;  // not an instance of a bound class
  auto v_h = reinterpret_cast<detail::instance*>(arg.ptr())->get_value_and_holder();
  // A constructed or borrowed engine object is registered; lazily allocated storage is not.
  // It was allocated as pybind11 does for a class without its own operator new.
  if (v_h.instance_registered()) return true;
  if (v_h.value_ptr() && !type->operator_new &&
      type->type_align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(v_h.value_ptr());
  }
  v_h.value_ptr() = nullptr;
  return false;
}

// Raises TypeError("<where>: <what> is not initialised; ...") for an uninitialised `arg`.
[[noreturn]] inline void refuse_uninitialised(pybind11::handle arg, const std::string& where,
                                              const std::string& what) {
  const std::string cls = pybind11::str(pybind11::type::handle_of(arg).attr("__name__"));
  throw pybind11::type_error(where + ": " + what + " is not initialised; " + cls +
                             ".__init__ must call super().__init__() first, before using it");
}

inline void require_initialized(pybind11::handle arg, const std::string& where,
                                const std::string& what) {
  if (!initialized(arg)) refuse_uninitialised(arg, where, what);
}

}  // namespace lumarc::bindings

namespace pybind11::detail {

template <>
struct process_attribute<lumarc::bindings::initialized_args>
    : public process_attribute_default<lumarc::bindings::initialized_args> {
  // Runs after the arguments are converted and before the call.
  static void precall(function_call& call) {
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      handle arg = call.args[i];
      if (lumarc::bindings::initialized(arg)) continue;
      const std::string cls = str(type::handle_of(arg).attr("__name__"));
      if (i == 0 && call.func.is_method) {
        lumarc::bindings::refuse_uninitialised(arg, cls + "." + call.func.name, "the object");
      }
      lumarc::bindings::refuse_uninitialised(
          arg, call.func.name, "argument " + std::to_string(i) + " (" + cls + ")");
    }
  }
};

}  // namespace pybind11::detail
