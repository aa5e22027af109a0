// Registration of JITGraph (not yet bound).
#include "bindings/bindings.h"

namespace lumarc::bindings {

void bind_training(pybind11::module_& /*m*/) {}

}  // namespace lumarc::bindings
