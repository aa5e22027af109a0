// Tensor construction, gradient zeroing, reshaping and the debugging representation.
#include "autograd/tensor.h"

#include <algorithm>
#include <sstream>
#include <vector>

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

std::string value_text(float value) {
  std::ostringstream out;
  out.precision(9);
  out << value;
  return out.str();
}

std::string grad_mismatch_text(const Tensor& t) {
  return "gradient is " + shape_text(t.grad) + " but its value is " + shape_text(t.data);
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

namespace {

// Above this many elements the representation is summarised (NumPy's threshold): the first and
// last kEdgeItems rows and columns, with "..." for the rest.
constexpr Index kSummaryThreshold = 1000;
constexpr Index kEdgeItems = 3;

// The rows (or columns) a summary shows: all of them, or the first and last kEdgeItems with -1
// standing for the elided middle.
std::vector<Index> shown(Index n) {
  std::vector<Index> out;
  if (n <= 2 * kEdgeItems) {
    for (Index i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (Index i = 0; i < kEdgeItems; ++i) out.push_back(i);
  out.push_back(-1);
  for (Index i = n - kEdgeItems; i < n; ++i) out.push_back(i);
  return out;
}

// The summary in the full form's style: each shown coefficient as a default stream prints it,
// right-aligned in the width of the widest shown one, one space apart.
void write_summary(std::ostringstream& out, const Matrix& m) {
  const std::vector<Index> rows = shown(m.rows());
  const std::vector<Index> cols = shown(m.cols());
  std::vector<std::string> cells;
  std::size_t width = 0;
  for (Index i : rows) {
    if (i < 0) continue;
    for (Index j : cols) {
      if (j < 0) continue;
      std::ostringstream cell;
      cell << m(i, j);
      cells.push_back(cell.str());
      width = std::max(width, cells.back().size());
    }
  }
  std::size_t next = 0;
  bool first_line = true;
  for (Index i : rows) {
    if (!first_line) out << '\n';
    first_line = false;
    if (i < 0) {
      out << "...";
      continue;
    }
    bool first_cell = true;
    for (Index j : cols) {
      if (!first_cell) out << ' ';
      first_cell = false;
      if (j < 0) {
        out << "...";
        continue;
      }
      const std::string& cell = cells[next++];
      out << std::string(width - cell.size(), ' ') << cell;
    }
  }
}

}  // namespace

std::string Tensor::repr() const {
  std::ostringstream out;
  out << "Tensor(shape=(" << data.rows() << ", " << data.cols()
      << "), requires_grad=" << (requires_grad ? "True" : "False") << ")\n";
  // Up to the threshold, Eigen's default stream format is the representation: a common
  // right-aligned width taken from the widest coefficient, one space between columns, newlines
  // between rows, and nothing at all for an empty matrix.
  if (data.size() > kSummaryThreshold) {
    write_summary(out, data);
  } else if (data.size() > 0) {
    out << data;
  }
  return out.str();
}

}  // namespace velkor::autograd
