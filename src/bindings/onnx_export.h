// Module.export_onnx, added to the Module class by its registration (bind_core.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/py_module.h"
#include "core/module.h"

namespace lumarc::bindings {

using ModuleClass = pybind11::class_<velkor::core::Module, velkor::core::Layer, PyModule,
                                     std::shared_ptr<velkor::core::Module>>;

void def_export_onnx(ModuleClass& cls);

}  // namespace lumarc::bindings
