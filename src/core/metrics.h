// Metrics: what training and evaluation measure besides the loss ("accuracy", "mae",
// "data_loss"), summed over the rows of a pass as its batches go by. No storage beyond a few
// numbers: adding a batch allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "autograd/tensor.h"

namespace velkor::core {

enum class Metric {
  accuracy,   // share of rows whose largest prediction is in the target's class (or, by sign,
              // share of outputs on the target's side of 0)
  mae,        // mean absolute difference between predictions and targets, over all elements
  data_loss,  // the loss without the regularizer's penalty
};

const char* metric_name(Metric metric);
// The metric of that name, if there is one.
std::optional<Metric> metric_named(const std::string& name);

// The metrics a call measures, each at most once, in the order they were asked for.
class MetricSet {
 public:
  static constexpr std::size_t kMax = 3;

  MetricSet() = default;
  // Throws std::invalid_argument naming the unknown or repeated name and the valid names.
  // `who` starts the message ("JITGraph.fast_fit").
  MetricSet(const std::vector<std::string>& names, const char* who);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Metric operator[](std::size_t i) const { return metrics_[i]; }
  // The position of `metric`, or size() when it is not in the set.
  std::size_t find(Metric metric) const;
  // Accuracy by sign (the loss says so, see Loss::accuracy_by_sign): every output is a logit
  // judged against a 0/1 target of the same place, right when (output > 0) == (target > 0.5).
  bool accuracy_by_sign = false;

  // Throws std::invalid_argument when a metric cannot be measured on predictions of
  // `prediction_cols` columns (accuracy needs one column per class, two or more, unless it is
  // by sign).
  void require_measurable(autograd::Index prediction_cols, const char* who) const;

 private:
  std::array<Metric, kMax> metrics_{};
  std::size_t size_ = 0;
};

// Running sums of one pass, one per metric of the set, weighted by rows: mean() is the mean
// over every row added since reset(), whatever the batch sizes.
class MetricSums {
 public:
  explicit MetricSums(const MetricSet& set) : set_(set) {}

  void reset();
  // One batch: its predictions, targets (same shape, or one column of class indices when the
  // predictions have two or more columns) and its loss without penalty (a mean over its rows).
  // Throws std::runtime_error on other target shapes and on a class index that is not an
  // integer in [0, columns).
  void add_batch(const autograd::Matrix& predictions, const autograd::Matrix& targets,
                 float data_loss);
  // The mean of metric i over the rows added; 0 before any row.
  float mean(std::size_t i) const;
  const MetricSet& set() const { return set_; }

 private:
  MetricSet set_;
  std::array<double, MetricSet::kMax> sums_{};  // per-row values summed over rows
  autograd::Index rows_ = 0;
};

}  // namespace velkor::core
