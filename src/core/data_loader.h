// DataLoader: cuts owned copies of a feature and a target matrix into mini-batches of
// consecutive rows, in a fresh random row order at every epoch when shuffling.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "autograd/tensor.h"

namespace velkor::core {

// Batches are contiguous row blocks of X_current and y_current, so taking one is a single block
// copy per matrix; the reordering is paid once per epoch in reset, at the price of a second
// copy of the data.
class DataLoader {
 public:
  autograd::Matrix X;          // the features as given, one sample per row
  autograd::Matrix y;          // the targets as given, same row count
  autograd::Matrix X_current;  // X in the current epoch's row order
  autograd::Matrix y_current;  // y in the current epoch's row order
  std::uint32_t batch_size;   // at least 1
  bool shuffle;               // reorder the rows at every reset
  bool drop_last;             // never deliver a batch smaller than batch_size
  std::vector<int> indices;   // row i of X is row indices[i] of X_current
  std::uint32_t cursor = 0;   // first row of X_current not yet delivered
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

  // Starts a new epoch: rewinds, and when shuffling shuffles `indices` again (not from the
  // identity, so each epoch's order depends on all earlier ones) and reorders the data by it.
  void reset();

  // The number of samples.
  autograd::Index rows() const { return X.rows(); }

  bool has_next_batch() const;

  // Rows in the batch next_batch would deliver: batch_size, fewer for the last batch of an
  // epoch without drop_last, 0 when the epoch is over.
  std::uint32_t next_batch_rows() const;

  // Copies the next batch into the outputs (resized to count x cols, which keeps their storage
  // when the count is unchanged) and advances the cursor. Leaves both untouched when the epoch
  // is over.
  void next_batch(autograd::Matrix& X_out, autograd::Matrix& y_out);

 private:
  bool current_in_given_order_ = false;  // X_current and y_current hold X and y as given
};

}  // namespace velkor::core
