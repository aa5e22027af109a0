// The metrics' arithmetic on hand-made batches: arg-max rules (ties, NaN), class indices against
// one-hot rows, row weighting across uneven batches, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/metrics.h"
#include "matrix_testing.h"

using lumarc::testing::mat;
using velkor::core::MetricSet;
using velkor::core::MetricSums;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Metrics, ArgMaxTakesTheFirstOfTiesAndTheFirstNaNAsNumPyDoes) {
  // numpy.argmax: rows -> 0, 1, 0, 1, 0.
  const auto p = mat({{1, 1, 0}, {0, 2, 2}, {kNaN, 5, 1}, {0, kNaN, 3}, {3, 1, 3}});
  MetricSums sums(MetricSet({"accuracy"}, "test"));
  sums.add_batch(p, mat({{0}, {1}, {0}, {1}, {2}}), 0.0f);
  EXPECT_FLOAT_EQ(sums.mean(0), 0.8f);
  sums.reset();
  sums.add_batch(p, mat({{1}, {2}, {1}, {2}, {1}}), 0.0f);
  EXPECT_FLOAT_EQ(sums.mean(0), 0.0f);
}

TEST(Metrics, ClassIndicesMeasureAsTheirOneHotRowsAndBatchesWeighByRows) {
  const auto p = mat({{0.5f, -1}, {2, 1}, {0, 0.25f}});
  MetricSums indices(MetricSet({"mae", "accuracy", "data_loss"}, "test"));
  MetricSums one_hot(MetricSet({"mae", "accuracy", "data_loss"}, "test"));
  indices.add_batch(p, mat({{0}, {1}, {1}}), 2.0f);
  one_hot.add_batch(p, mat({{1, 0}, {0, 1}, {0, 1}}), 2.0f);
  // A second batch of one row with another loss: the means weigh it as one row in four.
  indices.add_batch(mat({{1, 0}}), mat({{0}}), 6.0f);
  one_hot.add_batch(mat({{1, 0}}), mat({{1, 0}}), 6.0f);
  // |p - t| per row: (0.5 + 1) / 2, (2 + 0) / 2, (0 + 0.75) / 2, 0
  const float mae = (0.75f + 1.0f + 0.375f + 0.0f) / 4.0f;
  for (const MetricSums* s : {&indices, &one_hot}) {
    EXPECT_FLOAT_EQ(s->mean(0), mae);
    EXPECT_FLOAT_EQ(s->mean(1), 0.75f);  // rows 0, 2 and 3 right
    EXPECT_FLOAT_EQ(s->mean(2), (3 * 2.0f + 6.0f) / 4.0f);
  }
}

TEST(Metrics, RefusesBadNamesShapesAndIndices) {
  EXPECT_THROW(MetricSet({"acc"}, "test"), std::invalid_argument);
  EXPECT_THROW(MetricSet({"mae", "mae"}, "test"), std::invalid_argument);
  EXPECT_THROW(MetricSet({"accuracy"}, "test").require_measurable(1, "test"),
               std::invalid_argument);
  EXPECT_NO_THROW(MetricSet({"mae"}, "test").require_measurable(1, "test"));
  MetricSums sums(MetricSet({"accuracy"}, "test"));
  EXPECT_THROW(sums.add_batch(mat({{0, 0, 0}, {0, 0, 0}}), mat({{0, 0}, {0, 0}}), 0.0f),
               std::runtime_error);
  for (float bad : {-1.0f, 3.0f, 0.5f, kNaN}) {
    EXPECT_THROW(sums.add_batch(mat({{0, 0, 0}}), mat({{bad}}), 0.0f),
                 std::runtime_error)
        << bad;
  }
  EXPECT_EQ(sums.mean(0), 0.0f);  // nothing was added
}

}  // namespace
