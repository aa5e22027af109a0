// EarlyStopping's improvement rule over a table of epochs: which way is better, tol, and epochs
// that diverged (a value or a loss that is not finite), then the snapshot it restores.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "autograd/tensor.h"
#include "core/early_stopping.h"
#include "matrix_testing.h"

using lumarc::testing::mat;
using velkor::autograd::Tensor;
using velkor::core::EarlyStopping;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Epoch {
  float value;
  bool losses_finite;
};

struct Case {
  std::string name;
  bool maximise;
  std::vector<Epoch> epochs;
  std::vector<bool> improved;  // expected, one per epoch
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class EarlyStoppingRule : public ::testing::TestWithParam<Case> {};

TEST_P(EarlyStoppingRule, ImprovesOnlyOnFiniteEpochsThatBeatTheBestByMoreThanTol) {
  const Case& c = GetParam();
  Tensor w(mat({{0.0f}}), true);
  std::vector<Tensor*> params{&w};
  EarlyStopping stopping(c.maximise, 0.01f, 100);
  for (std::size_t i = 0; i < c.epochs.size(); ++i) {
    w.data(0, 0) = static_cast<float>(i);  // the epoch's weights
    EXPECT_EQ(stopping.improves(c.epochs[i].value, c.epochs[i].losses_finite, params),
              c.improved[i])
        << "epoch " << i;
  }
  // The restore puts back the last improving epoch's weights, or leaves them when none improved.
  int best = -1;
  for (std::size_t i = 0; i < c.improved.size(); ++i) best = c.improved[i] ? int(i) : best;
  w.data(0, 0) = -1.0f;
  stopping.restore(params);
  EXPECT_EQ(w.data(0, 0), best < 0 ? -1.0f : static_cast<float>(best));
}

INSTANTIATE_TEST_SUITE_P(
    Epochs, EarlyStoppingRule,
    ::testing::Values(
        Case{"LossFallsByMoreThanTol",
             false,
             {{1.0f, true}, {0.5f, true}, {0.495f, true}},
             {true, true, false}},
        Case{"AccuracyRises",
             true,
             {{0.5f, true}, {0.7f, true}, {0.705f, true}},
             {true, true, false}},
        // All-NaN outputs predict class 0, the majority: a fine accuracy from NaN weights.
        Case{"AccuracyOfADivergedEpochIsNotAnImprovement",
             true,
             {{0.5f, true}, {0.9f, false}, {0.6f, true}},
             {true, false, true}},
        Case{"ADivergedFirstEpochIsNotTheBestEither",
             true,
             {{0.9f, false}, {0.5f, true}},
             {false, true}},
        Case{"NaNOrInfiniteValuesNeverImprove",
             false,
             {{kNaN, true}, {kInf, true}, {-kInf, true}, {2.0f, true}, {-kInf, true}},
             {false, false, false, true, false}},
        Case{"InfiniteAccuracyNeverImproves",
             true,
             {{kInf, true}, {0.1f, true}, {kNaN, true}},
             {false, true, false}},
        Case{"ALossThatIsNotFiniteBlocksAFiniteValue",
             false,
             {{3.0f, true}, {1.0f, false}},
             {true, false}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(EarlyStopping, PatienceCountsEpochsWithoutImprovementAndDivergedOnesToo) {
  Tensor w(mat({{0.0f}}), true);
  std::vector<Tensor*> params{&w};
  EarlyStopping stopping(false, 0.0f, 2);
  EXPECT_TRUE(stopping.improves(1.0f, true, params));
  EXPECT_FALSE(stopping.exhausted());
  EXPECT_FALSE(stopping.improves(0.5f, false, params));
  EXPECT_FALSE(stopping.exhausted());
  EXPECT_FALSE(stopping.improves(kNaN, true, params));
  EXPECT_TRUE(stopping.exhausted());
  EXPECT_EQ(stopping.best, 1.0f);
}

}  // namespace
