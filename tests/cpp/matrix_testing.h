// Test helpers: building small matrices and comparing them with an abs + rel * |ref| tolerance,
// reporting the largest difference and the first mismatching coefficients.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <random>
#include <sstream>

#include "autograd/tensor.h"

namespace lumarc::testing {

using velkor::autograd::Index;
using velkor::autograd::Matrix;

// The first row sets the column count, so the rows must be equally long: a shorter one would leave
// coefficients unset, a longer one would index past the last column. An empty list gives a 0 x 0
// matrix.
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

// Uniform values in [-scale, scale).
inline Matrix random_matrix(Index rows, Index cols, std::mt19937& gen, float scale = 1.0f) {
  std::uniform_real_distribution<float> u(-scale, scale);
  Matrix m(rows, cols);
  for (Index k = 0; k < m.size(); ++k) m.data()[k] = u(gen);
  return m;
}

// Central finite differences of `f` with respect to every coefficient of `x` (restored after).
inline Matrix numeric_gradient(Matrix& x, const std::function<double()>& f, float h = 1e-2f) {
  Matrix numeric(x.rows(), x.cols());
  for (Index k = 0; k < x.size(); ++k) {
    // The coefficient is put back from this copy, since adding and subtracting h in float need not
    // return to the same value.
    const float saved = x.data()[k];
    x.data()[k] = saved + h;
    const double up = f();
    x.data()[k] = saved - h;
    const double down = f();
    x.data()[k] = saved;
    // For f = x^2 at x = 3 with h = 0.01 this is (9.0601 - 8.9401) / 0.02 = 6. `f` has to read the
    // caller's `x` itself, not a copy, or both calls see the same value and the gradient is 0.
    numeric.data()[k] = static_cast<float>((up - down) / (2.0 * h));
  }
  return numeric;
}

inline ::testing::AssertionResult close(const Matrix& got, const Matrix& want,
                                        float abs_tol = 1e-6f, float rel_tol = 1e-5f) {
  // Compared first because the loops index both matrices by the shape of `got`.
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
      // Written as a negated <= so that a NaN difference counts as a mismatch. fmax drops NaN, so
      // `worst` still reports the largest numeric difference.
      if (!(diff <= abs_tol + rel_tol * std::fabs(want(i, j)))) {
        // Counting goes on after the fifth mismatch: the message lists five but gives the full
        // total.
        if (mismatches++ < 5)
          bad << " (" << i << "," << j << "): " << got(i, j) << " vs " << want(i, j);
      }
    }
  }
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << mismatches << " mismatches, largest difference " << worst << ";" << bad.str();
}

}  // namespace lumarc::testing
