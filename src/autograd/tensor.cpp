// Tensor construction, gradient zeroing, reshaping and the debugging representation.
#include "autograd/tensor.h"

#include <sstream>

namespace velkor::autograd {

namespace {
RetireHook retire_hook = nullptr;
}

void set_retire_hook(RetireHook hook) { retire_hook = hook; }

namespace {
// Frees `m`'s buffer unless the retire hook takes it.
void release(Matrix& m) {
  if (retire_hook && m.data()) retire_hook(m);
}
}  // namespace

void reshape(Matrix& m, Index rows, Index cols) {
  if (m.rows() == rows && m.cols() == cols) return;
  if (m.size() == rows * cols) {
    m.resize(rows, cols);
    return;
  }
  Matrix fresh(rows, cols);
  m.swap(fresh);
  // `fresh` now holds the old buffer; it is freed here unless someone still reads it.
  release(fresh);
}

void assign(Matrix& dst, const Matrix& src) {
  reshape(dst, src.rows(), src.cols());
  dst = src;
}

std::string shape_text(Index rows, Index cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

Tensor::Tensor(Matrix value, bool requires_grad_)
    : data(std::move(value)), requires_grad(requires_grad_) {
  if (requires_grad) grad = Matrix::Zero(data.rows(), data.cols());
}

Tensor::~Tensor() {
  release(data);
  release(grad);
}

void Tensor::zero_grad() {
  if (requires_grad) grad.setZero();
}

void Tensor::ensure_shape(Index rows, Index cols) {
  if (data.rows() == rows && data.cols() == cols) return;
  reshape(data, rows, cols);
  if (requires_grad) {
    reshape(grad, rows, cols);
    grad.setZero();
  }
}

std::string Tensor::repr() const {
  std::ostringstream out;
  out << "Tensor(shape=(" << data.rows() << ", " << data.cols()
      << "), requires_grad=" << (requires_grad ? "True" : "False") << ")\n";
  // Eigen's default stream format is the representation: a common right-aligned width taken
  // from the widest coefficient, one space between columns, newlines between rows, and
  // nothing at all for an empty matrix.
  if (data.size() > 0) out << data;
  return out.str();
}

}  // namespace velkor::autograd
