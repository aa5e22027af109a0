// Seed: the argument type of a seed, an unsigned 32-bit integer that only integers convert to.
// pybind11's own integer conversion also takes any object with __int__ (a NumPy float32 1.9
// became 1) while it refuses a Python float; here every non-integer is refused alike.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace lumarc::bindings {

struct Seed {
  std::uint32_t value = 0;
};

}  // namespace lumarc::bindings

namespace pybind11::detail {

template <>
struct type_caster<lumarc::bindings::Seed> {
  PYBIND11_TYPE_CASTER(lumarc::bindings::Seed, const_name("int"));

  // Integers are the objects with __index__ (Python ints, NumPy integers); the range check is
  // pybind11's, so a negative seed or one above 4294967295 fails as before.
  bool load(handle src, bool convert) {
    if (!src || !PyIndex_Check(src.ptr())) return false;
    make_caster<std::uint32_t> inner;
    if (!inner.load(src, convert)) return false;
    value.value = cast_op<std::uint32_t>(inner);
    return true;
  }

  static handle cast(const lumarc::bindings::Seed& seed, return_value_policy policy,
                     handle parent) {
    return make_caster<std::uint32_t>::cast(seed.value, policy, parent);
  }
};

}  // namespace pybind11::detail
