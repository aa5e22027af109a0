// set_blas and get_blas. MKL is found through the installed `mkl` distribution's file list (its
// libmkl_rt sits in the environment's lib/ folder, outside site-packages), so nothing depends on
// the library search path or on any environment variable.
#include "bindings/blas_choice.h"

#include <stdexcept>
#include <string>

#include "autograd/ops/gemm.h"
#include "autograd/ops/gemm_mkl.h"
#include "bindings/native_calls.h"

namespace py = pybind11;
using velkor::autograd::ops::Blas;

namespace lumarc::bindings {
namespace {

const char* const install_hint =
    "install it with pip install 'lumarc-core[mkl]' (or pip install mkl) into this environment, "
    "or keep set_blas('openblas')";

// The path of the mkl distribution's libmkl_rt, or a RuntimeError saying what is missing.
std::string find_mkl_runtime() {
#if !defined(__x86_64__)
  throw std::runtime_error(
      "set_blas('mkl'): MKL runs on x86-64 only and this machine is not x86-64; keep "
      "set_blas('openblas')");
#endif
  py::module_ metadata = py::module_::import("importlib.metadata");
  py::object dist;
  try {
    dist = metadata.attr("distribution")("mkl");
  } catch (py::error_already_set& e) {
    if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
    throw std::runtime_error(
        std::string("set_blas('mkl'): MKL is not installed: this Python environment has no "
                    "'mkl' package (Intel oneMKL, which provides libmkl_rt); ") +
        install_hint);
  }
  py::object files = dist.attr("files");
  if (!files.is_none()) {
    for (py::handle file : files) {
      if (py::str(file.attr("name")).cast<std::string>().rfind("libmkl_rt.so", 0) == 0) {
        return py::str(file.attr("locate")()).cast<std::string>();
      }
    }
  }
  const std::string version = py::str(dist.attr("version"));
  throw std::runtime_error(
      "set_blas('mkl'): the installed 'mkl' package " + version +
      " lists no libmkl_rt.so; reinstall it with pip install --force-reinstall 'lumarc-core[mkl]'");
}

}  // namespace

void def_blas_functions(py::module_& m) {
  m.def(
      "set_blas",
      [](const std::string& library) {
        Blas want;
        if (library == "openblas") {
          want = Blas::openblas;
        } else if (library == "mkl") {
          want = Blas::mkl;
        } else {
          throw py::value_error("set_blas: library must be 'openblas' or 'mkl', got '" + library +
                                "'");
        }
        if (want == velkor::autograd::ops::blas()) return;
        // The GIL is held here and every call into the module is counted from before it lets
        // the GIL go, so none can start or be running while the count is 1 (this call itself).
        // A switch in the middle of one would change its results part-way.
        if (calls_in_flight() > 1) {
          throw std::runtime_error(
              "set_blas: a training, evaluation or inference call is running (in this thread or "
              "another); switch libraries before or after it, not during it");
        }
        if (want == Blas::mkl && !velkor::autograd::ops::mkl_loaded()) {
          velkor::autograd::ops::load_mkl(find_mkl_runtime());
        }
        velkor::autograd::ops::set_blas(want);
      },
      py::arg("library"), R"(
Choose the library that runs the matrix products: "openblas" or "mkl".

Args:
  library: "openblas", the OpenBLAS the module is built with (the default), or
    "mkl", Intel oneMKL from the mkl package (pip install 'lumarc-core[mkl]',
    x86-64 only), loaded on the first switch to it and kept loaded.

Notes:
  The choice holds for every model in the process. On MKL the products run on
  the same OpenMP threads as the engine (MKL's GNU threading layer), small ones
  through kernels MKL generates for their exact shape, the others through its
  sgemm in strict reproducible mode: results are the same bits at any thread
  count. The two libraries round differently, so their results differ in the
  last bits. Refused with RuntimeError while a training, evaluation or
  inference call is running, and where MKL is not installed.
)");
  m.def(
      "get_blas", [] { return velkor::autograd::ops::blas() == Blas::mkl ? "mkl" : "openblas"; },
      R"(Return the library that runs the matrix products: "openblas" or "mkl".)");
}

}  // namespace lumarc::bindings
