// Registration of Optimizer, SGD and Adam (not yet bound).
#include "bindings/bindings.h"

namespace lumarc::bindings {

void bind_optimizers(pybind11::module_& /*m*/) {}

}  // namespace lumarc::bindings
