// Registration of Loss, MSELoss, SoftmaxCrossEntropyLoss, Regularizer and L2Regularizer (not yet bound).
#include "bindings/bindings.h"

namespace lumarc::bindings {

void bind_objectives(pybind11::module_& /*m*/) {}

}  // namespace lumarc::bindings
