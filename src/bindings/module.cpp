// The lumarc_core module entry. PYBIND11_MODULE's single-phase entry checks the interpreter
// version, creates the module and then runs this body.
#include <pybind11/pybind11.h>

#include "bindings/bindings.h"
#include "bindings/native_calls.h"

PYBIND11_MODULE(lumarc_core, m) {
  m.doc() = "Native core engine of Lumarc: tensors, autograd tape, layers and training.";
  m.attr("__version__") = LUMARC_VERSION;  // from pyproject.toml, through CMakeLists.txt
  lumarc::bindings::bind_core(m);
  lumarc::bindings::bind_objectives(m);
  lumarc::bindings::bind_optimizers(m);
  lumarc::bindings::bind_layers(m);
  lumarc::bindings::bind_training(m);
  // Last: it counts the calls into everything registered above.
  lumarc::bindings::install_exit_guard(m);
}
