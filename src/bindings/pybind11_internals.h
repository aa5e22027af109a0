// The bindings' only reads and writes of pybind11's internals (namespace pybind11::detail), as
// small named functions; the other file that opens that namespace is pybind11_casters.h, for the
// type casters and call policies pybind11 is extended through. Nothing else uses it.
//
// These internals are undocumented and change between pybind11 releases. They were written and
// checked against the version pinned in scripts/constraints.txt; the check below stops a build
// against any other. Before moving the pin, read each function here against the new release.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 13 &&
                  PYBIND11_VERSION_PATCH == 6,
              "src/bindings/pybind11_internals.h was written against pybind11 2.13.6 (the pin in "
              "scripts/constraints.txt): check its uses of pybind11::detail against this version, "
              "then update the check");

namespace lumarc::bindings::internals {

// ---- patients: the objects a wrapper (the nurse) keeps alive, as py::keep_alive records them.

// The nurse's patients; null when it has none.
inline const std::vector<PyObject*>* patients_of(PyObject* nurse) {
  auto& patients = pybind11::detail::get_internals().patients;
  auto it = patients.find(nurse);
  return it == patients.end() ? nullptr : &it->second;
}

// Records `patient` as kept alive by `nurse` (what py::keep_alive does after a call).
inline void add_patient(pybind11::handle nurse, pybind11::handle patient) {
  pybind11::detail::keep_alive_impl(nurse, patient);
}

// Lets go of every patient of `nurse`.
inline void clear_patients(pybind11::handle nurse) {
  if (patients_of(nurse.ptr())) pybind11::detail::clear_patients(nurse.ptr());
}

// ---- wrappers and the engine objects in them.

// The existing Python wrapper of `ptr`, a registered object of bound type T; null if none.
template <class T>
pybind11::handle existing_wrapper(const T* ptr) {
  return pybind11::detail::get_object_handle(ptr, pybind11::detail::get_type_info(typeid(T)));
}

// The shared_ptr holder of the wrapper `self` of a class bound with std::shared_ptr<T>; null
// while the wrapper holds no engine object.
template <class T>
std::shared_ptr<T>* shared_holder(PyObject* self) {
  auto v_h = reinterpret_cast<pybind11::detail::instance*>(self)->get_value_and_holder();
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  return &v_h.template holder<std::shared_ptr<T>>();
}

// The engine object in the wrapper `self` of bound type T: null while it holds none (its
// __init__ has not run) or has only its holder constructed.
template <class T>
T* constructed_value(PyObject* self) {
  auto v_h = reinterpret_cast<pybind11::detail::instance*>(self)->get_value_and_holder();
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  return v_h.template value_ptr<T>();
}

// Like constructed_value, for a wrapper registered in pybind11's instance table (its engine
// object was constructed or borrowed).
template <class T>
T* registered_value(PyObject* self) {
  auto v_h = reinterpret_cast<pybind11::detail::instance*>(self)->get_value_and_holder();
  if (!v_h.instance_registered()) return nullptr;
  return v_h.template value_ptr<T>();
}

// For a wrapper of a bound class that holds no engine object yet (a subclass whose __init__ has
// not called super().__init__(), or cls.__new__(cls)): frees the storage pybind11 allocated
// lazily while converting it, so that it stays uninitialised, and returns true. Returns false,
// changing nothing, for anything else (an initialised wrapper, or no wrapper of a bound class).
inline bool release_if_uninitialised(pybind11::handle arg) {
  namespace detail = pybind11::detail;
  const detail::type_info* type = arg ? detail::get_type_info(Py_TYPE(arg.ptr())) : nullptr;
  if (!type) return false;  // not an instance of a bound class
  auto v_h = reinterpret_cast<detail::instance*>(arg.ptr())->get_value_and_holder();
  // A constructed or borrowed engine object is registered; lazily allocated storage is not.
  // It was allocated as pybind11 does for a class without its own operator new.
  if (v_h.instance_registered()) return false;
  if (v_h.value_ptr() && !type->operator_new &&
      type->type_align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(v_h.value_ptr());
  }
  v_h.value_ptr() = nullptr;
  return true;
}

// ---- function objects and instance deallocation.

// The C function that every function object pybind11 makes in this module calls: cpp_function's
// dispatcher, which converts the arguments, picks the overload, runs it, converts the result and
// formats the errors.
inline PyCFunction function_dispatcher() {
  static const PyCFunction dispatcher = [] {
    pybind11::cpp_function probe([] {});
    return PyCFunction_GET_FUNCTION(probe.ptr());
  }();
  return dispatcher;
}

// When `fn` is a function object pybind11 made in this module, makes it call `entry` instead
// of the dispatcher from its next call on, and returns true. pybind11 allocates one PyMethodDef
// for each function object (with every overload behind it) and owns it for good; CPython reads
// the C function from it at every call (METH_VARARGS | METH_KEYWORDS functions have no
// vectorcall). `entry` must call function_dispatcher() with the same arguments.
inline bool redirect_function(pybind11::handle fn, PyCFunctionWithKeywords entry) {
  if (!fn || !PyCFunction_Check(fn.ptr())) return false;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml;
  if (def->ml_meth != function_dispatcher() || def->ml_flags != (METH_VARARGS | METH_KEYWORDS)) {
    return false;
  }
  def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
  return true;
}

// The tp_dealloc every class pybind11 registers inherits from its common base,
// pybind11_object_dealloc (of whichever module made the base: modules built against the same
// pybind11 share it).
inline destructor instance_dealloc() {
  return reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base)
      ->tp_dealloc;
}

// ---- constructors written by hand.

// The first parameter of a function registered as a constructor (__init__, __setstate__) with
// the attribute below: the instance being built, before it holds an engine object. pybind11
// passes it instead of `self`, shows `self` in the signature, and does not call the function on
// an instance that holds one already (it returns None).
using Constructing = pybind11::detail::value_and_holder;
using new_style_constructor = pybind11::detail::is_new_style_constructor;

// The Python object of the instance being built.
inline pybind11::handle instance_of(const Constructing& self) {
  return pybind11::handle(reinterpret_cast<PyObject*>(self.inst));
}

// ---- conversions and types.

// Converts `src` with pybind11's own caster for T (implicit conversions allowed when `convert`);
// false when it does not convert.
template <class T>
bool convert_with_caster(pybind11::handle src, T& out, bool convert = true) {
  pybind11::detail::make_caster<T> caster;
  if (!caster.load(src, convert)) return false;
  out = pybind11::detail::cast_op<T&&>(std::move(caster));
  return true;
}

// pybind11's metaclass of bound classes.
inline pybind11::handle default_metaclass() {
  return pybind11::handle(
      reinterpret_cast<PyObject*>(pybind11::detail::get_internals().default_metaclass));
}

}  // namespace lumarc::bindings::internals
