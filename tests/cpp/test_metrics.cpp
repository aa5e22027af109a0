// The metrics' arithmetic on hand-made batches: arg-max rules (ties, NaN), class indices against
// one-hot rows, row weighting across uneven batches, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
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

TEST(Metrics, MaeOfClassIndicesIsBitForBitThatOfTheirOneHotRows) {
  // Many rows of predictions near the targets, where a float32 sum and a double sum part in the
  // last bits.
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> near(-1e-3f, 1e-3f);
  std::uniform_int_distribution<int> label(0, 9);
  velkor::autograd::Matrix p(257, 10), indices(257, 1), one_hot(257, 10);
  one_hot.setZero();
  for (int i = 0; i < 257; ++i) {
    const int c = label(gen);
    indices(i, 0) = static_cast<float>(c);
    one_hot(i, c) = 1.0f;
    for (int j = 0; j < 10; ++j) p(i, j) = one_hot(i, j) + near(gen);
  }
  MetricSums from_indices(MetricSet({"mae"}, "test"));
  MetricSums from_one_hot(MetricSet({"mae"}, "test"));
  for (int pass = 0; pass < 3; ++pass) {
    from_indices.add_batch(p, indices, 0.0f);
    from_one_hot.add_batch(p, one_hot, 0.0f);
  }
  EXPECT_EQ(from_indices.mean(0), from_one_hot.mean(0));
  double reference = 0.0;  // the mean over rows of each row's mean |p - t|, in long double
  long double sum = 0.0L;
  for (int i = 0; i < 257; ++i) {
    for (int j = 0; j < 10; ++j) {
      sum += std::fabs(static_cast<long double>(p(i, j)) - one_hot(i, j));
    }
  }
  reference = static_cast<double>(sum / (257.0L * 10.0L));
  EXPECT_NEAR(from_one_hot.mean(0), reference, 1e-6 * reference);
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
    EXPECT_THROW(sums.add_batch(mat({{0, 0, 0}}), mat({{bad}}), 0.0f), std::runtime_error) << bad;
  }
  EXPECT_EQ(sums.mean(0), 0.0f);  // nothing was added
}

}  // namespace
