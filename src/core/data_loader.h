// DataLoader: cuts a feature and a target matrix into mini-batches of consecutive rows, in a
// fresh random row order at every epoch when shuffling. It either owns copies of the two
// matrices or borrows memory that somebody else owns (a view).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "autograd/tensor.h"

namespace velkor::core {

// A dense row-major float32 matrix in memory the loader does not own.
struct MatrixSpan {
  const float* data = nullptr;
  autograd::Index rows = 0;
  autograd::Index cols = 0;
};

// Either way each batch's rows are gathered by index from the data (its own copy, or the
// borrowed memory) in the epoch's order, so a reset reorders nothing but the row indices; in
// the given order a batch is one block copy per matrix.
class DataLoader {
 public:
  autograd::Matrix X;        // the features as given, one sample per row; empty when borrowing
  autograd::Matrix y;        // the targets as given, same row count; empty when borrowing
  std::uint32_t batch_size;  // at least 1
  bool shuffle;              // reorder the rows at every reset
  bool drop_last;            // never deliver a batch smaller than batch_size
  std::vector<int> indices;  // row i of X is delivered as the epoch's row indices[i]
  std::uint32_t cursor = 0;  // first row of the epoch not yet delivered
  // The loader's own generator when it was given a seed; empty: it shuffles with the shared
  // engine RNG. Same MT19937, same draws and shuffle, so seed s gives the order the shared
  // generator would give right after set_seed(s).
  std::optional<std::mt19937> rng;

  // Copies X and y and starts the first epoch (drawing its permutation when shuffling, from
  // its own generator seeded with `seed`, or from the engine RNG without one). Throws
  // std::runtime_error when the row counts differ, when batch_size is 0 (an epoch would never
  // end) or when there are more rows than a row index can hold, and std::invalid_argument when
  // X or y holds NaN or infinity.
  DataLoader(const autograd::Matrix& X, const autograd::Matrix& y, std::uint32_t batch_size,
             bool shuffle, bool drop_last, std::optional<std::uint32_t> seed = std::nullopt);

  // Borrows X and y instead of copying them, with the same checks, the same draws and the same
  // batches as the copying constructor. The memory must stay valid and keep its shape for the
  // loader's whole life: `owner` (held, never used) is what keeps it alive, for callers that
  // can hand over a share of it.
  DataLoader(MatrixSpan X, MatrixSpan y, std::uint32_t batch_size, bool shuffle, bool drop_last,
             std::optional<std::uint32_t> seed, std::shared_ptr<const void> owner);

  // Starts a new epoch: rewinds, and when shuffling shuffles `indices` again (not from the
  // identity, so each epoch's order depends on all earlier ones) and inverts it into the order
  // the batches gather their rows in.
  void reset();

  // The number of samples and the column counts of the features and the targets.
  autograd::Index rows() const { return X_source_.rows; }
  autograd::Index feature_cols() const { return X_source_.cols; }
  autograd::Index target_cols() const { return y_source_.cols; }
  // The targets in the order given, copied or borrowed.
  Eigen::Map<const autograd::Matrix> given_targets() const {
    return borrows()
               ? Eigen::Map<const autograd::Matrix>(y_source_.data, y_source_.rows, y_source_.cols)
               : Eigen::Map<const autograd::Matrix>(y.data(), y.rows(), y.cols());
  }
  // Whether the loader borrows its data (the view constructor) rather than owning copies.
  bool borrows() const { return owner_ != nullptr; }
  // What keeps a borrowing loader's memory alive; null for a copying loader.
  const std::shared_ptr<const void>& owner() const { return owner_; }

  bool has_next_batch() const;

  // Rows in the batch next_batch would deliver: batch_size, fewer for the last batch of an
  // epoch without drop_last, 0 when the epoch is over.
  std::uint32_t next_batch_rows() const;

  // Copies the next batch into the outputs (resized to count x cols, which keeps their storage
  // when the count is unchanged) and advances the cursor. Leaves both untouched when the epoch
  // is over.
  void next_batch(autograd::Matrix& X_out, autograd::Matrix& y_out);

 private:
  // The shapes of the data and, for a borrowing loader, the borrowed memory its batches come
  // from (data is null for a copying loader, whose batches come from X and y).
  MatrixSpan X_source_;
  MatrixSpan y_source_;
  std::shared_ptr<const void> owner_;  // keeps borrowed memory alive; null for a copying loader
  // The current order: row order_[j] of the data is the j-th row of the epoch (the inverse of
  // `indices`); empty while the rows are in the given order.
  std::vector<int> order_;

  // Where the batches come from: the borrowed memory, or the loader's own copies (looked up at
  // each call, as X and y own their storage).
  MatrixSpan features() const;
  MatrixSpan targets() const;
  void start(std::optional<std::uint32_t> seed);
  static void gather(const MatrixSpan& source, const std::vector<int>& order, std::uint32_t first,
                     std::uint32_t count, autograd::Matrix& out);
  static void prefetch(const MatrixSpan& source, const std::vector<int>& order, std::uint32_t first,
                       std::uint32_t count);
};

}  // namespace velkor::core
