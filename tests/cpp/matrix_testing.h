// Test helpers: building small matrices and comparing them with an abs + rel * |ref| tolerance,
// reporting the largest difference and the first mismatching coefficients.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <sstream>

#include "autograd/tensor.h"

namespace lumarc::testing {

using velkor::autograd::Index;
using velkor::autograd::Matrix;

inline Matrix mat(std::initializer_list<std::initializer_list<float>> rows) {
  Matrix m(static_cast<Index>(rows.size()),
           rows.size() ? static_cast<Index>(rows.begin()->size()) : 0);
  Index i = 0;
  for (auto row : rows) {
    Index j = 0;
    for (float v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

inline ::testing::AssertionResult close(const Matrix& got, const Matrix& want, float abs_tol = 1e-6f,
                                        float rel_tol = 1e-5f) {
  if (got.rows() != want.rows() || got.cols() != want.cols()) {
    return ::testing::AssertionFailure() << "shape " << got.rows() << " x " << got.cols()
                                         << ", expected " << want.rows() << " x " << want.cols();
  }
  std::ostringstream bad;
  int mismatches = 0;
  float worst = 0.0f;
  for (Index i = 0; i < got.rows(); ++i) {
    for (Index j = 0; j < got.cols(); ++j) {
      const float diff = std::fabs(got(i, j) - want(i, j));
      worst = std::fmax(worst, diff);
      if (!(diff <= abs_tol + rel_tol * std::fabs(want(i, j)))) {
        if (mismatches++ < 5) bad << " (" << i << "," << j << "): " << got(i, j) << " vs " << want(i, j);
      }
    }
  }
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mismatches << " mismatches, largest difference " << worst
                                       << ";" << bad.str();
}

}  // namespace lumarc::testing
