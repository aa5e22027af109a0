// The metaclass of every lumarc_core class: pybind11's own metaclass, derived under the
// importable name lumarc_core._Meta and adding nothing to it.
//
// Why it exists: cloudpickle (which Dask, joblib and Ray use) ships a class defined in __main__
// or a notebook by value, and with it the class's metaclass, by reference when that can be
// imported by name. pybind11's metaclass claims a module (pybind11_builtins) that cannot be
// imported, so it would be rebuilt by value on the receiving side as a second, unrelated
// metaclass, and Python refuses a subclass of lumarc_core.Module with it ("metaclass conflict").
#pragma once

#include <pybind11/pybind11.h>

namespace lumarc::bindings {

// The class option that gives a py::class_ the shared metaclass; the first call defines
// lumarc_core._Meta on `m`. Pass it to every class the module registers.
pybind11::metaclass lumarc_metaclass(pybind11::module_& m);

}  // namespace lumarc::bindings
