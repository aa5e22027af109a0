// The fit policy: what JITGraph::fast_fit is asked to do (FitOptions) and how it decides from
// one epoch to the next (the monitored value, early stopping, the epoch log, the History). The
// batches themselves are the replay engine's (jit_graph.h); fit_policy.cpp holds fast_fit.
#pragma once

#include <string>
#include <vector>

namespace velkor::core {

// One fast_fit run's settings.
struct FitOptions {
  int epochs = 1;
  // The least improvement of the monitored value that resets early stopping's patience, in
  // the value's units; any finite value (checked_tol).
  float tol = 0.0001f;
  int n_iter_no_change = 10;  // epochs without improvement before the run stops
  bool verbose = true;        // print the epoch log
  // Metric names ("accuracy", "mae", "data_loss"), measured on the training batches and on the
  // validation pass.
  std::vector<std::string> metrics;
  // "val_loss", "train_loss", or "train_<metric>" / "val_<metric>" for a metric of `metrics`;
  // accuracy is maximised, everything else minimised. "val_loss" without a validation loader
  // watches the training loss.
  std::string monitor = "val_loss";

  // The rule of tol: any finite value (NaN or infinity would let no epoch improve, so nothing
  // would be restored).
  static float checked_tol(double value, const std::string& who);
};

}  // namespace velkor::core
