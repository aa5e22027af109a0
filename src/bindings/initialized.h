// The initialized_self call policy: refuses a method call on a wrapper that holds no engine
// object yet. A Python subclass whose __init__ has not called super().__init__() (or an object
// made with cls.__new__(cls)) is such a wrapper; a method bound to a member function would run
// on a null object.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace lumarc::bindings {

struct initialized_self {};

}  // namespace lumarc::bindings

namespace pybind11::detail {

template <>
struct process_attribute<lumarc::bindings::initialized_self>
    : public process_attribute_default<lumarc::bindings::initialized_self> {
  // Runs after the arguments are converted and before the call.
  static void precall(function_call& call) {
    if (call.args.empty()) return;
    handle self = call.args[0];
    auto* inst = reinterpret_cast<instance*>(self.ptr());
    auto v_h = inst->get_value_and_holder();
    // Argument conversion may have given the object raw storage already (pybind11 allocates
    // lazily), but only a constructed or borrowed engine object is registered.
    if (v_h.instance_registered()) return;
    const std::string cls = str(type::handle_of(self).attr("__name__"));
    throw type_error(cls + "." + call.func.name + ": the object is not initialised; " + cls +
                     ".__init__ must call super().__init__() first, before using it");
  }
};

}  // namespace pybind11::detail
