// DataLoader construction (copying or borrowing), the per-epoch order and batch delivery.
#include "core/data_loader.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/engine_rng.h"
#include "core/finite_values.h"
#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;

namespace {

// The checks both constructors make before anything is stored.
void check_shapes(Index x_rows, Index y_rows, std::uint32_t batch_size) {
  if (x_rows != y_rows) {
    throw std::runtime_error("Features and Targets must have same row count.");
  }
  if (batch_size == 0) {
    throw std::runtime_error("DataLoader: batch_size must be at least 1, got 0");
  }
  // Row positions are ints and the cursor is 32-bit.
  if (x_rows > std::numeric_limits<int>::max()) {
    throw std::runtime_error("DataLoader: " + std::to_string(x_rows) +
                             " rows exceed the limit of " +
                             std::to_string(std::numeric_limits<int>::max()));
  }
}

// NaN or infinity would silently turn every weight into NaN in the first step.
void require_finite_data(const float* x, Index x_rows, Index x_cols, const float* y, Index y_rows,
                         Index y_cols) {
  require_finite_input(x, x_rows, x_cols, "X");
  require_finite_input(y, y_rows, y_cols, "y");
}

}  // namespace

DataLoader::DataLoader(const Matrix& X_, const Matrix& y_, std::uint32_t batch_size_, bool shuffle_,
                       bool drop_last_, std::optional<std::uint32_t> seed)
    : batch_size(batch_size_), shuffle(shuffle_), drop_last(drop_last_) {
  check_shapes(X_.rows(), y_.rows(), batch_size);
  require_finite_data(X_.data(), X_.rows(), X_.cols(), y_.data(), y_.rows(), y_.cols());
  X = X_;
  y = y_;
  X_source_ = {nullptr, X.rows(), X.cols()};
  y_source_ = {nullptr, y.rows(), y.cols()};
  start(seed);
}

DataLoader::DataLoader(MatrixSpan X_, MatrixSpan y_, std::uint32_t batch_size_, bool shuffle_,
                       bool drop_last_, std::optional<std::uint32_t> seed,
                       std::shared_ptr<const void> owner)
    : batch_size(batch_size_),
      shuffle(shuffle_),
      drop_last(drop_last_),
      X_source_(X_),
      y_source_(y_),
      owner_(std::move(owner)) {
  check_shapes(X_.rows, y_.rows, batch_size);
  require_finite_data(X_.data, X_.rows, X_.cols, y_.data, y_.rows, y_.cols);
  if (!owner_) {
    throw std::invalid_argument("DataLoader: a borrowing loader needs the owner of its memory");
  }
  start(seed);
}

void DataLoader::start(std::optional<std::uint32_t> seed) {
  if (seed) rng.emplace(*seed);
  indices.resize(static_cast<std::size_t>(rows()));
  std::iota(indices.begin(), indices.end(), 0);
  reset();
}

void DataLoader::reset() {
  cursor = 0;
  if (shuffle && rows() != 0) {
    if (rng) {
      velkor::core::shuffle(indices, *rng);
    } else {
      std::mt19937& gen = engine_rng();
      // fast_fit resets loaders with the GIL released, possibly in several threads at once.
      std::lock_guard<std::mutex> lock(engine_rng_mutex());
      velkor::core::shuffle(indices, gen);
    }
    // Row i goes to position indices[i]: batches gather by the inverse. Gathering by `indices`
    // itself would deliver other batches for the same seed.
    order_.resize(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
      order_[static_cast<std::size_t>(indices[i])] = static_cast<int>(i);
    }
  } else {
    order_.clear();  // the given order
  }
}

bool DataLoader::has_next_batch() const {
  // 64-bit so that cursor + batch_size cannot wrap.
  const std::uint64_t n = static_cast<std::uint64_t>(rows());
  if (drop_last) return std::uint64_t{cursor} + batch_size <= n;
  return cursor < n;
}

std::uint32_t DataLoader::next_batch_rows() const {
  if (!has_next_batch()) return 0;
  const std::uint64_t left = static_cast<std::uint64_t>(rows()) - cursor;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(batch_size, left));
}

void DataLoader::gather(const MatrixSpan& source, const std::vector<int>& order,
                        std::uint32_t first, std::uint32_t count, Matrix& out) {
  const Index cols = source.cols;
  autograd::reshape(out, count, cols);
  if (order.empty()) {  // the given order: one block
    kernels::copy_or_add(source.data + first * cols, out.data(), Index{count} * cols, true);
    return;
  }
  kernels::gather_rows(source.data, cols, order.data() + first, count, out.data());
}

MatrixSpan DataLoader::features() const {
  return borrows() ? X_source_ : MatrixSpan{X.data(), X.rows(), X.cols()};
}

MatrixSpan DataLoader::targets() const {
  return borrows() ? y_source_ : MatrixSpan{y.data(), y.rows(), y.cols()};
}

// Asks the processor to start bringing the rows of the batch of `count` rows from `first` into
// its caches, so that they arrive while the current batch trains instead of when they are
// copied. A hint only: it reads nothing and cannot fault. Rows gathered from all over the data
// gain most (measured, rows of 64 and of 784 floats: a third to a half of the gather's time);
// the processor already streams consecutive rows ahead by itself, and there the hints paid
// only for small batches (8 KB: faster; 400 KB: about 10% slower), hence the limit.
void DataLoader::prefetch(const MatrixSpan& source, const std::vector<int>& order,
                          std::uint32_t first, std::uint32_t count) {
  constexpr Index given_order_limit = Index{1} << 14;  // floats: 64 KB
  const Index cols = source.cols;
  if (order.empty()) {
    const Index n = Index{count} * cols;
    if (n > given_order_limit) return;
    const float* begin = source.data + Index{first} * cols;
    for (Index j = 0; j < n; j += kernels::line_floats) __builtin_prefetch(begin + j, 0, 2);
    return;
  }
  for (std::uint32_t i = first; i < first + count; ++i) {
    const float* row = source.data + Index{order[i]} * cols;
    for (Index j = 0; j < cols; j += kernels::line_floats) __builtin_prefetch(row + j, 0, 2);
    __builtin_prefetch(row + cols - 1, 0, 2);  // a row's last line, where rows straddle lines
  }
}

void DataLoader::next_batch(Matrix& X_out, Matrix& y_out) {
  const std::uint32_t count = next_batch_rows();
  if (count == 0) return;
  const MatrixSpan x = features(), t = targets();
  gather(x, order_, cursor, count, X_out);
  gather(t, order_, cursor, count, y_out);
  cursor += count;
  if (const std::uint32_t next = next_batch_rows(); next > 0 && x.cols > 0 && t.cols > 0) {
    prefetch(x, order_, cursor, next);
    prefetch(t, order_, cursor, next);
  }
}

}  // namespace velkor::core
