// Registration of DenseLayer, ReLULayer and LeakyReLULayer (not yet bound).
#include "bindings/bindings.h"

namespace lumarc::bindings {

void bind_layers(pybind11::module_& /*m*/) {}

}  // namespace lumarc::bindings
