// Shape checks the built-in ops make before touching memory. Python can reshape a tensor behind
// a recorded op's back (assigning data or grad, switching requires_grad on); these turn what
// would be an out-of-bounds read or write into a runtime error naming the shapes.
#pragma once

#include <stdexcept>
#include <string>

#include "autograd/tensor.h"

namespace velkor::autograd::ops {

// Throws unless `m` is rows x cols. `where` names the op and pass, `what` the matrix.
inline void require_shape(const Matrix& m, Index rows, Index cols, const char* where,
                          const char* what) {
  if (m.rows() == rows && m.cols() == cols) return;
  throw std::runtime_error(std::string(where) + ": " + what + " is " + shape_text(m) +
                           ", expected " + shape_text(rows, cols));
}

// Throws unless a tensor that requires gradients has a gradient of its value's shape.
inline void require_grad_shape(const Tensor& t, const char* where, const char* what) {
  if (grad_fits(t)) return;
  throw std::runtime_error(std::string(where) + ": " + what + " " + grad_mismatch_text(t));
}

}  // namespace velkor::autograd::ops
