// Metrics: parsing their names and measuring them batch by batch.
#include "core/metrics.h"

#include <cmath>
#include <stdexcept>

namespace velkor::core {

namespace {

constexpr Metric kAll[] = {Metric::accuracy, Metric::mae, Metric::data_loss};

std::string valid_names() {
  std::string out;
  for (Metric m : kAll) out += std::string(out.empty() ? "" : ", ") + '"' + metric_name(m) + '"';
  return out;
}

// The first largest entry of a row, a NaN counting as the largest (as numpy.argmax does).
autograd::Index arg_max(const autograd::Matrix& m, autograd::Index row) {
  autograd::Index best = 0;
  for (autograd::Index j = 0; j < m.cols(); ++j) {
    const float v = m(row, j);
    if (std::isnan(v)) return j;
    if (v > m(row, best)) best = j;
  }
  return best;
}

}  // namespace

const char* metric_name(Metric metric) {
  switch (metric) {
    case Metric::accuracy:
      return "accuracy";
    case Metric::mae:
      return "mae";
    case Metric::data_loss:
      return "data_loss";
  }
  return "?";
}

std::optional<Metric> metric_named(const std::string& name) {
  for (Metric m : kAll) {
    if (name == metric_name(m)) return m;
  }
  return std::nullopt;
}

MetricSet::MetricSet(const std::vector<std::string>& names, const char* who) {
  for (const std::string& name : names) {
    const std::optional<Metric> m = metric_named(name);
    if (!m) {
      throw std::invalid_argument(std::string(who) + ": unknown metric \"" + name +
                                  "\"; the metrics are " + valid_names());
    }
    if (find(*m) != size_) {
      throw std::invalid_argument(std::string(who) + ": metric \"" + name + "\" is listed twice");
    }
    metrics_[size_++] = *m;
  }
}

std::size_t MetricSet::find(Metric metric) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (metrics_[i] == metric) return i;
  }
  return size_;
}

void MetricSet::require_measurable(autograd::Index prediction_cols, const char* who) const {
  if (find(Metric::accuracy) != size_ && prediction_cols < 2 && !accuracy_by_sign) {
    throw std::invalid_argument(
        std::string(who) +
        ": \"accuracy\" needs one prediction column per class, two or more; "
        "the model gives " +
        std::to_string(prediction_cols));
  }
}

void MetricSums::reset() {
  sums_.fill(0.0);
  rows_ = 0;
}

void MetricSums::add_batch(const autograd::Matrix& p, const autograd::Matrix& t, float data_loss) {
  const autograd::Index rows = p.rows();
  const autograd::Index cols = p.cols();
  const bool indices = t.rows() == rows && t.cols() == 1 && cols >= 2 && !set_.accuracy_by_sign;
  if (!indices && (t.rows() != rows || t.cols() != cols)) {
    throw std::runtime_error("metrics: predictions are " + autograd::shape_text(p) +
                             " but targets are " + autograd::shape_text(t));
  }
  // The class of target row i, from its index or its one-hot row.
  const auto target_class = [&](autograd::Index i) {
    if (!indices) return arg_max(t, i);
    const float v = t(i, 0);
    if (!(v >= 0.0f && v < static_cast<float>(cols) && v == std::floor(v))) {
      throw std::runtime_error("metrics: class index " + std::to_string(v) + " in batch row " +
                               std::to_string(i) + " is not an integer in [0, " +
                               std::to_string(cols) + ")");
    }
    return static_cast<autograd::Index>(v);
  };
  for (std::size_t k = 0; k < set_.size(); ++k) {
    double sum = 0.0;
    switch (set_[k]) {
      case Metric::accuracy:
        if (set_.accuracy_by_sign) {
          // The share of the row's outputs on the right side, summed over rows.
          for (autograd::Index i = 0; i < rows; ++i) {
            int right = 0;
            for (autograd::Index j = 0; j < cols; ++j)
              right += (p(i, j) > 0.0f) == (t(i, j) > 0.5f);
            sum += cols > 0 ? static_cast<double>(right) / static_cast<double>(cols) : 0.0;
          }
        } else {
          for (autograd::Index i = 0; i < rows; ++i)
            sum += arg_max(p, i) == target_class(i) ? 1 : 0;
        }
        break;
      case Metric::mae:
        // One sum for both target forms, element by element in row-major order and in double,
        // so that class indices give the very bits of the one-hot rows they stand for.
        for (autograd::Index i = 0; i < rows; ++i) {
          const autograd::Index c = indices ? target_class(i) : -1;
          const float* pi = p.data() + i * cols;
          const float* ti = indices ? nullptr : t.data() + i * cols;
          for (autograd::Index j = 0; j < cols; ++j) {
            const double target = indices ? (j == c ? 1.0 : 0.0) : static_cast<double>(ti[j]);
            sum += std::fabs(static_cast<double>(pi[j]) - target);
          }
        }
        sum /= static_cast<double>(cols);  // a mean per row, summed over rows
        break;
      case Metric::data_loss:
        sum = static_cast<double>(data_loss) * static_cast<double>(rows);
        break;
    }
    sums_[k] += sum;
  }
  rows_ += rows;
}

float MetricSums::mean(std::size_t i) const {
  return rows_ == 0 ? 0.0f : static_cast<float>(sums_[i] / static_cast<double>(rows_));
}

}  // namespace velkor::core
