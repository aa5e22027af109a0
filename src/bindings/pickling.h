// Pickling and copying for the registrations: which engine state travels, how a Python
// subclass's attributes travel with it, and the clear refusal for classes that cannot travel.
#pragma once

#include <pybind11/pybind11.h>

#include "bindings/initialized.h"

#include <string>
#include <utility>

namespace lumarc::bindings {

// A Python subclass instance's attributes (its __dict__), or an empty dict for an instance
// without one.
inline pybind11::dict instance_dict(pybind11::handle self) {
  if (pybind11::hasattr(self, "__dict__")) return self.attr("__dict__");
  return pybind11::dict();
}

// Adds __getstate__ and __setstate__, so that pickle (protocol 2 and up), copy.copy and
// copy.deepcopy work through object.__reduce_ex__. The pickled state is the pair (get(self), the
// instance's __dict__); `make` builds a new engine object from the tuple get returned, checking
// it (the state may come from anywhere). __setstate__ on a live object is ignored by pybind11.
template <class PyClass, class Get, class Make>
void def_pickle(PyClass& cls, Get get, Make make) {
  using Self = typename PyClass::type;
  const std::string name = pybind11::str(cls.attr("__name__"));
  cls.def(pybind11::pickle(
      [get, name](pybind11::object self) {
        require_initialized(self, name + ".__getstate__", "the object");
        return pybind11::make_tuple(get(self.cast<Self&>()), instance_dict(self));
      },
      [make, name](pybind11::tuple state) {
        if (state.size() != 2 || !pybind11::isinstance<pybind11::tuple>(state[0]) ||
            !pybind11::isinstance<pybind11::dict>(state[1])) {
          throw pybind11::type_error(name + ".__setstate__: expected the pair (engine state "
                                            "tuple, attribute dict) that pickling wrote, got " +
                                     std::string(pybind11::repr(state)));
        }
        // A dict of its own: copy.copy hands over the original's dict itself.
        return std::make_pair(make(state[0].cast<pybind11::tuple>()),
                              pybind11::dict(state[1].attr("copy")()));
      }));
}

// Checks that an engine state tuple has `n` items before `make` reads them.
inline void require_state_size(const pybind11::tuple& state, std::size_t n, const char* who) {
  if (state.size() != n) {
    throw pybind11::type_error(std::string(who) + ".__setstate__: expected " + std::to_string(n) +
                               " state items, got " + std::to_string(state.size()));
  }
}

// A __reduce_ex__ that raises TypeError("cannot pickle 'NAME' object: WHY"): pickle, copy.copy
// and copy.deepcopy all ask it first.
template <class PyClass>
void def_refuse_pickle(PyClass& cls, const char* why) {
  const std::string message = "cannot pickle 'lumarc_core." +
                              std::string(pybind11::str(cls.attr("__name__"))) +
                              "' object: " + why;
  cls.def(
      "__reduce_ex__",
      [message](pybind11::handle, pybind11::handle) -> pybind11::object {
        throw pybind11::type_error(message);
      },
      pybind11::arg("protocol"), "Refuse pickling and copying with a TypeError that says why.");
}

}  // namespace lumarc::bindings
