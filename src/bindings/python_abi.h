// Included before anything else in every binding source (see CMakeLists.txt).
//
// The module must load under any CPython so that its entry point can refuse a version it was
// not built for with a clear ImportError. The interpreter resolves every symbol at load time,
// and pybind11 uses one private function that later versions removed; a weak reference lets
// the module load there and reach the version check, which runs before anything calls it.
#pragma once

#include <Python.h>

extern "C" PyThreadState* _PyThreadState_UncheckedGet(void) __attribute__((weak));
