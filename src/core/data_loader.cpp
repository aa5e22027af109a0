// DataLoader construction, the per-epoch reorder and batch delivery.
#include "core/data_loader.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/engine_rng.h"
#include "core/finite_values.h"
#include "kernels/kernels.h"

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;

DataLoader::DataLoader(const Matrix& X_, const Matrix& y_, std::uint32_t batch_size_,
                       bool shuffle_, bool drop_last_, std::optional<std::uint32_t> seed)
    : batch_size(batch_size_), shuffle(shuffle_), drop_last(drop_last_) {
  if (X_.rows() != y_.rows()) {
    throw std::runtime_error("Features and Targets must have same row count.");
  }
  if (batch_size == 0) {
    throw std::runtime_error("DataLoader: batch_size must be at least 1, got 0");
  }
  // Row positions are ints and the cursor is 32-bit.
  if (X_.rows() > std::numeric_limits<int>::max()) {
    throw std::runtime_error("DataLoader: " + std::to_string(X_.rows()) +
                             " rows exceed the limit of " +
                             std::to_string(std::numeric_limits<int>::max()));
  }
  // NaN or infinity would silently turn every weight into NaN in the first step.
  require_finite_input(X_.data(), X_.rows(), X_.cols(), "X");
  require_finite_input(y_.data(), y_.rows(), y_.cols(), "y");
  if (seed) rng.emplace(*seed);
  X = X_;
  y = y_;
  X_current.resize(X.rows(), X.cols());
  y_current.resize(y.rows(), y.cols());
  indices.resize(static_cast<std::size_t>(X.rows()));
  std::iota(indices.begin(), indices.end(), 0);
  reset();
}

void DataLoader::reset() {
  cursor = 0;
  const Index n = rows();
  if (shuffle && n != 0) {
    if (rng) {
      velkor::core::shuffle(indices, *rng);
    } else {
      std::mt19937& gen = engine_rng();
      // fast_fit resets loaders with the GIL released, possibly in several threads at once.
      std::lock_guard<std::mutex> lock(engine_rng_mutex());
      velkor::core::shuffle(indices, gen);
    }
    // Scatter, not gather: row i goes to position indices[i]. The gather would deliver other
    // batches for the same seed.
    for (Index i = 0; i < n; ++i) {
      const Index to = indices[static_cast<std::size_t>(i)];
      X_current.row(to) = X.row(i);
      y_current.row(to) = y.row(i);
    }
    current_in_given_order_ = false;
  } else if (!current_in_given_order_) {
    // Unshuffled epochs all deliver the given order: copy it once, not every epoch.
    X_current = X;
    y_current = y;
    current_in_given_order_ = true;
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

void DataLoader::next_batch(Matrix& X_out, Matrix& y_out) {
  const std::uint32_t count = next_batch_rows();
  if (count == 0) return;
  autograd::reshape(X_out, count, X_current.cols());
  autograd::reshape(y_out, count, y_current.cols());
  kernels::copy_or_add(X_current.data() + Index{cursor} * X_current.cols(), X_out.data(),
                       X_out.size(), true);
  kernels::copy_or_add(y_current.data() + Index{cursor} * y_current.cols(), y_out.data(),
                       y_out.size(), true);
  cursor += count;
}

}  // namespace velkor::core
