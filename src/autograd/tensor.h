// Tensor: a dense float32 value, its gradient buffer and the flag that says whether gradients flow.
// A plain record: it knows nothing of the tape or layer that owns it and is never
// reference-counted.
#pragma once

#include <Eigen/Core>
#include <string>

namespace velkor::autograd {

// Dense row-major float32 matrix; one sample per row everywhere in the engine.
using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Index = Eigen::Index;

// Gives `m` the shape rows x cols, keeping its storage when the element count is unchanged
// (contents unspecified otherwise). Unlike Eigen's resize, which frees the old buffer before
// allocating the new one, a failed allocation leaves `m` intact instead of dangling.
void reshape(Matrix& m, Index rows, Index cols);

// dst = src with reshape's guarantee: dst is unchanged if the copy cannot be allocated.
void assign(Matrix& dst, const Matrix& src);

// Offered every buffer that reshape or a Tensor's destruction is about to release. A hook that
// still has readers of that buffer outside the engine (array views handed to Python) takes the
// matrix by swapping it out and returns true; the buffer is then released by the hook's owner.
// Set once, before any tensor is reshaped; may be called from any thread.
using RetireHook = bool (*)(Matrix& old);
void set_retire_hook(RetireHook hook);

// "R x C", the form every shape message uses.
std::string shape_text(Index rows, Index cols);
inline std::string shape_text(const Matrix& m) { return shape_text(m.rows(), m.cols()); }

// A float as messages show it: 9 significant digits, enough to tell any two floats apart.
std::string value_text(float value);

struct Tensor {
  Matrix data;
  Matrix grad;  // same shape as data whenever requires_grad is true
  bool requires_grad = false;

  Tensor() = default;
  // Moves `value` in; the gradient is zeros of its shape when requires_grad, else empty.
  Tensor(Matrix value, bool requires_grad);
  // Offers both buffers to the retire hook: views may outlive the tensor and its owner.
  ~Tensor();
  Tensor(const Tensor&) = default;
  Tensor(Tensor&&) noexcept = default;
  // Assignment would free the old buffers behind the hook's back; Eigen's move swaps them
  // into the moved-from tensor instead, whose destruction offers them.
  Tensor& operator=(const Tensor&) = delete;
  Tensor& operator=(Tensor&&) noexcept = default;

  // Zeroes the gradient in place; leaves a stale gradient alone when requires_grad is false.
  void zero_grad();

  // Reshapes the value (contents unspecified afterwards) and, when requires_grad, replaces the
  // gradient with zeros of the new shape. Does nothing at all when the shape already matches.
  void ensure_shape(Index rows, Index cols);

  // "Tensor(shape=(R, C), requires_grad=B)\n" followed by the value matrix as text: every
  // value up to 1000 elements, beyond that the first and last three rows and columns with
  // "..." between them.
  std::string repr() const;
};

// Whether `t`'s gradient has its value's shape. Every gradient pass is sized by the value, and
// Python can assign a gradient of another shape, which such a pass would read and write out of
// bounds: each pass checks this first.
inline bool grad_fits(const Tensor& t) {
  return t.grad.rows() == t.data.rows() && t.grad.cols() == t.data.cols();
}
// "gradient is R x C but its value is R x C", for the message of a failed grad_fits.
std::string grad_mismatch_text(const Tensor& t);

}  // namespace velkor::autograd
