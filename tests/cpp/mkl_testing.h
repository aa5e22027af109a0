// The products on MKL in the tests: they run where the Python environment has MKL (its libmkl_rt,
// found when the build was configured) and MKL accepts this processor, and are skipped with the
// reason elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "autograd/ops/gemm_mkl.h"

namespace lumarc::testing {

// Empty once MKL from `path` is loaded; otherwise why it cannot be: not installed (an empty
// path), or no reproducible mode on this processor. Any other failure to load throws.
inline std::string mkl_unavailable(const std::string& path) {
  if (path.empty()) return "MKL is not installed (pip install mkl, then configure again)";
  try {
    velkor::autograd::ops::load_mkl(path);
  } catch (const velkor::autograd::ops::MklRefusesProcessor& e) {
    return e.what();
  }
  return {};
}

}  // namespace lumarc::testing

// In a test body: skips, saying why, where `library` is MKL and MKL cannot run here.
#define SKIP_WITHOUT_MKL(library, path)                                                 \
  if ((library) == velkor::autograd::ops::Blas::mkl) {                                  \
    if (const std::string why = lumarc::testing::mkl_unavailable(path); !why.empty()) { \
      GTEST_SKIP() << why;                                                              \
    }                                                                                   \
  }
