// Pickling and copying for the registrations: which engine state travels, how a Python
// subclass's attributes travel with it, and the clear refusal for classes that cannot travel.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bindings/initialized.h"
#include "bindings/pybind11_casters.h"
#include "bindings/pybind11_internals.h"
#include "bindings/type_name.h"

namespace lumarc::bindings {

// A Python subclass instance's attributes (its __dict__), or an empty dict for an instance
// without one.
inline pybind11::dict instance_dict(pybind11::handle self) {
  if (pybind11::hasattr(self, "__dict__")) return self.attr("__dict__");
  return pybind11::dict();
}

// "str 'abc'": the type and a short repr of a state item that was not what was expected.
inline std::string describe_item(pybind11::handle item) {
  std::string text = pybind11::repr(item);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return type_name(item) + " " + text;
}

// The values of the __slots__ of a Python subclass instance, by slot name, the way
// object.__getstate__ gathers them (copyreg._slotnames: every class's slots but __dict__ and
// __weakref__, private names mangled); a slot that has no value is left out.
inline pybind11::dict slot_values(pybind11::handle self) {
  pybind11::dict values;
  pybind11::object names =
      pybind11::module_::import("copyreg").attr("_slotnames")(pybind11::type::handle_of(self));
  for (pybind11::handle name : names) {
    PyObject* value = PyObject_GetAttr(self.ptr(), name.ptr());
    if (value) {
      values[name] = pybind11::reinterpret_steal<pybind11::object>(value);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    } else {
      throw pybind11::error_already_set();
    }
  }
  return values;
}

// Whether `self` is of a Python subclass that defines its own __reduce__: object.__reduce_ex__
// hands such an object to it, and so do the __reduce_ex__ defined here. (Only __reduce_ex__
// asks: the bound __reduce__ is what such an override reaches through super().)
template <class Self>
bool has_own_reduce(pybind11::handle self) {
  return !pybind11::type::handle_of(self)
              .attr("__reduce__")
              .is(pybind11::type::of<Self>().attr("__reduce__"));
}

// The reduction of a picklable object at every protocol: copyreg.__newobj__(cls) makes an
// uninitialised wrapper, and its __setstate__ then builds the engine object. Protocols 2 and up
// turn this into their NEWOBJ opcode; protocols 0 and 1 call copyreg.__newobj__ by name.
// object.__reduce_ex__ would instead, below protocol 2, call the bound base type with the
// instance (copyreg._reduce_ex), which pybind11 cannot allocate and aborts the interpreter on.
inline pybind11::object reduce_by_state(pybind11::handle self) {
  return pybind11::make_tuple(pybind11::module_::import("copyreg").attr("__newobj__"),
                              pybind11::make_tuple(pybind11::type::handle_of(self)),
                              self.attr("__getstate__")());
}

// Adds __getstate__, __setstate__, __reduce_ex__ and __reduce__, so that pickle (every
// protocol), copy.copy and copy.deepcopy work. The pickled state is the pair (get(self), the
// instance's __dict__), and for an instance of a subclass with __slots__ a third item, the dict
// of its slot values; `make` builds a new engine object from the tuple get returned, checking
// it (the state may come from anywhere). __setstate__ on a live object changes nothing.
template <class PyClass, class Get, class Make>
void def_pickle(PyClass& cls, Get get, Make make) {
  using Self = typename PyClass::type;
  const std::string name = pybind11::str(cls.attr("__name__"));
  cls.def(
      "__reduce_ex__",
      [](pybind11::handle self, pybind11::handle) {
        if (has_own_reduce<Self>(self)) return self.attr("__reduce__")();
        return reduce_by_state(self);
      },
      pybind11::arg("protocol"), "Reduce for pickling and copying at any protocol.");
  cls.def("__reduce__", &reduce_by_state, "Reduce for pickling and copying.");
  cls.def(pybind11::pickle(
      [get, name](pybind11::object self) {
        require_initialized(self, name + ".__getstate__", "the object");
        pybind11::tuple state = pybind11::make_tuple(get(self.cast<Self&>()), instance_dict(self));
        pybind11::dict slots = slot_values(self);
        if (slots.empty()) return state;  // the format of every earlier version
        return pybind11::make_tuple(state[0], state[1], slots);
      },
      [make, name](pybind11::tuple state) {
        if (state.size() != 2 || !pybind11::isinstance<pybind11::tuple>(state[0]) ||
            !pybind11::isinstance<pybind11::dict>(state[1])) {
          throw pybind11::type_error(name +
                                     ".__setstate__: expected the pair (engine state "
                                     "tuple, attribute dict) that pickling wrote, and "
                                     "a dict of slot values after it for a class with "
                                     "__slots__, got " +
                                     std::string(pybind11::repr(state)));
        }
        // A dict of its own: copy.copy hands over the original's dict itself.
        return std::make_pair(make(state[0].cast<pybind11::tuple>()),
                              pybind11::dict(state[1].attr("copy")()));
      }));
  // pybind11's __setstate__ above builds the engine object and sets the __dict__ from the pair;
  // this one, in its place (never called on a live object), then sets the slot values.
  pybind11::object build = cls.attr("__setstate__");
  cls.attr("__setstate__") = pybind11::cpp_function(
      [build, name](internals::Constructing& constructing, const pybind11::tuple& state) {
        pybind11::handle self = internals::instance_of(constructing);
        if (state.size() != 3) {
          build(self, state);  // the pair, or a TypeError that says what is expected
          return;
        }
        if (!pybind11::isinstance<pybind11::dict>(state[2])) {
          throw pybind11::type_error(name +
                                     ".__setstate__: state item 2 (the slot values) "
                                     "must be a dict, got " +
                                     describe_item(state[2]));
        }
        build(self, pybind11::make_tuple(state[0], state[1]));
        for (auto [slot, value] : pybind11::reinterpret_borrow<pybind11::dict>(state[2])) {
          pybind11::setattr(self, slot, value);
        }
      },
      pybind11::name("__setstate__"), pybind11::is_method(cls), pybind11::sibling(pybind11::none()),
      internals::new_style_constructor());
}

// Checks that an engine state tuple has `n` items before `make` reads them.
inline void require_state_size(const pybind11::tuple& state, std::size_t n, const char* who) {
  if (state.size() != n) {
    throw pybind11::type_error(std::string(who) + ".__setstate__: expected " + std::to_string(n) +
                               " state items, got " + std::to_string(state.size()));
  }
}

// Item `i` (named `what`) of an engine state as a number, or TypeError naming the item and what it
// held. Its value is left to the setting's rule, the one construction applies.
inline double state_float(const pybind11::tuple& state, std::size_t i, const char* who,
                          const char* what) {
  Real value;  // converted as a setting's argument is
  if (!internals::convert_with_caster(state[i], value)) {
    throw pybind11::type_error(std::string(who) + ".__setstate__: state item " + std::to_string(i) +
                               " (" + what + ") must be a float, got " + describe_item(state[i]));
  }
  return value.value;
}

// A __reduce_ex__ and a __reduce__ that raise TypeError("cannot pickle 'NAME' object: WHY"):
// pickle, copy.copy and copy.deepcopy all ask the first. A Python subclass that defines its own
// __reduce__ is reduced by it.
template <class PyClass>
void def_refuse_pickle(PyClass& cls, const char* why) {
  using Self = typename PyClass::type;
  const std::string message = "cannot pickle 'lumarc_core." +
                              std::string(pybind11::str(cls.attr("__name__"))) + "' object: " + why;
  cls.def(
      "__reduce_ex__",
      [message](pybind11::handle self, pybind11::handle) -> pybind11::object {
        if (has_own_reduce<Self>(self)) return self.attr("__reduce__")();
        throw pybind11::type_error(message);
      },
      pybind11::arg("protocol"), "Refuse pickling and copying with a TypeError that says why.");
  // object.__reduce__ would go to copyreg._reduce_ex, which aborts on a bound class.
  cls.def(
      "__reduce__",
      [message](pybind11::handle) -> pybind11::object { throw pybind11::type_error(message); },
      "Refuse pickling and copying with a TypeError that says why.");
}

}  // namespace lumarc::bindings
