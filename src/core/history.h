// History: the record of one multi-epoch training run (JITGraph::fast_fit), one entry per epoch
// that ran to its end. Plain values only; the printed log stays the thinned view of the same run.
#pragma once

#include <limits>
#include <vector>

namespace velkor::core {

struct History {
  std::vector<int> epochs;        // 0, 1, ...: every epoch that finished
  std::vector<float> train_loss;  // the epoch's mean training loss, as the log prints it
  std::vector<float> val_loss;    // the validation loss; empty without a validation loader
  int best_epoch = -1;            // the epoch whose weights were (or will be) restored
  float best_loss = std::numeric_limits<float>::infinity();  // its monitored loss
  bool stopped_early = false;     // no improvement for n_iter_no_change epochs, or the callback said stop
  bool interrupted = false;       // ended by an exception: a signal, the callback, or an error
};

}  // namespace velkor::core
