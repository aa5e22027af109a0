// SGD and Adam: updates against exactly rounded and double-precision references, gradient
// zeroing, Adam's positional state and restarts, the shape guards, and Adam's element step on
// every instruction set.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/optimizer.h"
#include "core/rule_optimizer.h"
#include "kernels/kernels.h"
#include "matrix_testing.h"

using lumarc::testing::close;
using lumarc::testing::mat;
using lumarc::testing::random_matrix;
using velkor::autograd::Index;
using velkor::autograd::Matrix;
using velkor::autograd::Tensor;
using velkor::core::Adam;
using velkor::core::Optimizer;
using velkor::core::SGD;

namespace {

// Parameters of sizes around the vector width, so the vectorised body and its tail both run,
// with random values and gradients.
class Parameters : public ::testing::Test {
 protected:
  std::mt19937 gen{17};
  std::vector<Tensor> tensors;
  std::vector<Tensor*> list;

  void SetUp() override {
    for (Index n : {1, 7, 8, 9, 31, 1001}) add(random_matrix(1, n, gen, 2.0f));
    add(random_matrix(5, 3, gen, 2.0f));
  }
  void add(Matrix value) {
    tensors.emplace_back(std::move(value), true);
    tensors.back().grad =
        random_matrix(tensors.back().data.rows(), tensors.back().data.cols(), gen, 2.0f);
  }
  void relist() {
    list.clear();
    for (Tensor& t : tensors) list.push_back(&t);
  }
};

void expect_runtime_error(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    FAIL() << "expected a runtime_error: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace

// ---- SGD ----

using SGDStep = Parameters;

TEST_F(SGDStep, EachElementIsOneFusedMultiplyAdd) {
  relist();
  for (float rate : {0.05f, 0.0f, -0.5f}) {  // zero stands still, a negative rate climbs
    std::vector<Matrix> want;
    std::vector<Matrix> grads;
    for (const Tensor& t : tensors) {
      Matrix w = t.data;
      const float* g = t.grad.data();
      // Without a backward pass in between, the second step applies the same gradient again.
      for (int repeat = 0; repeat < 2; ++repeat) {
        for (Index k = 0; k < w.size(); ++k) w.data()[k] = std::fma(-rate, g[k], w.data()[k]);
      }
      want.push_back(w);
      grads.push_back(t.grad);
    }
    SGD sgd(rate);
    sgd.set_parameters(list);
    sgd.step();
    sgd.step();
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      EXPECT_EQ(tensors[i].data, want[i]) << "rate " << rate << ", parameter " << i;
      EXPECT_EQ(tensors[i].grad, grads[i]) << "the step leaves gradients alone";
    }
  }
}

TEST(SGD, FrozenParametersAndEmptyListsStayPut) {
  Tensor frozen(mat({{1, 2}}), false);
  frozen.grad = mat({{5, 5, 5}});  // stale and of another shape: never read
  Tensor live(mat({{1, 2}}), true);
  live.grad = mat({{1, -1}});
  SGD sgd(0.5f);
  sgd.step();  // nothing listed yet
  sgd.set_parameters({&frozen, &live});
  for (int i = 0; i < 3; ++i) sgd.step();
  EXPECT_EQ(frozen.data, mat({{1, 2}}));
  EXPECT_EQ(live.data, mat({{-0.5f, 3.5f}}));
}

TEST(Optimizer, ZeroGradClearsOnlyGradientsInUse) {
  Tensor live(mat({{1, 2}, {3, 4}}), true);
  live.grad.setConstant(3.0f);
  Tensor frozen(mat({{1}}), false);
  frozen.grad = mat({{8, 8}});
  SGD sgd(0.1f);
  sgd.zero_grad();  // nothing listed yet
  sgd.set_parameters({&live, &frozen});
  sgd.zero_grad();
  EXPECT_EQ(live.grad, Matrix::Zero(2, 2));
  EXPECT_EQ(frozen.grad, mat({{8, 8}}));
}

TEST(SGD, RejectsAMisshapedGradientBeforeChangingAnyValue) {
  Tensor a(mat({{1, 2}}), true);
  a.grad = mat({{1, 1}});
  Tensor b(mat({{1, 2}, {3, 4}}), true);
  b.grad = mat({{1, 1, 1}});
  SGD sgd(1.0f);
  sgd.set_parameters({&a, &b});
  expect_runtime_error([&] { sgd.step(); },
                       "SGD.step: parameter 1 gradient is 1 x 3 but its value is 2 x 2");
  EXPECT_EQ(a.data, mat({{1, 2}}));
  EXPECT_EQ(b.data, mat({{1, 2}, {3, 4}}));
}

// One rule per setting: the constructor and set_learning_rate take any finite rate (0 leaves the
// weights, a negative rate climbs the gradient) and refuse the rest with the same message.
TEST(Optimizer, LearningRateRuleIsTheSameAtConstructionAndInTheSetter) {
  for (float rate : {0.0f, -0.5f, 2.0f}) {
    Tensor w(mat({{1, 2}}), true);
    w.grad = mat({{1, -1}});
    SGD sgd(rate);
    sgd.set_learning_rate(rate * 0.5, "SGD");  // a schedule's step, 0 and negative included
    sgd.set_parameters({&w});
    sgd.step();
    EXPECT_EQ(w.data, mat({{1 - rate * 0.5f, 2 + rate * 0.5f}}));
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double huge = 1e40;
  struct Refusal {
    std::function<void()> call;
    const char* message;
  };
  SGD sgd(0.1f);
  Adam adam(0.1f);
  for (const Refusal& r : std::vector<Refusal>{
           {[&] { SGD bad(nan); }, "SGD: learning_rate must be finite, got nan"},
           {[&] { sgd.set_learning_rate(nan, "SGD"); },
            "SGD: learning_rate must be finite, got nan"},
           {[&] { adam.set_learning_rate(-huge, "Adam"); },
            "Adam: learning_rate must be finite, got -1e+40 (-inf in float32)"},
           {[&] { Adam bad(0.1f, 1.0f); }, "Adam: beta1 must be in [0, 1), got 1"},
           {[&] { Adam::checked_decay_rate(0.99999999, "Adam", "beta2"); },
            "Adam: beta2 must be in [0, 1), got 0.99999999 (1 in float32)"},
           {[&] { Adam bad(0.1f, 0.9f, 0.999f, 0.0f); },
            "Adam: epsilon must be a finite number above 0, got 0"},
           {[&] { Adam::checked_epsilon(1e-50, "Adam.__setstate__"); },
            "Adam.__setstate__: epsilon must be a finite number above 0, got 1e-50 (0 in float32)"},
       }) {
    try {
      r.call();
      ADD_FAILURE() << "accepted; expected: " << r.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
  EXPECT_EQ(sgd.learning_rate.load(), 0.1f);  // a refused value changes nothing
  EXPECT_EQ(adam.learning_rate.load(), 0.1f);
}

// ---- Adam ----

namespace {

// The textbook bias-corrected rule in double precision.
struct ReferenceAdam {
  double lr;
  std::vector<std::vector<double>> m, v;
  int t = 0;

  void step(std::vector<Tensor>& params, std::vector<Matrix>& values) {
    ++t;
    if (m.empty()) {
      for (const Matrix& w : values) {
        m.emplace_back(w.size(), 0.0);
        v.emplace_back(w.size(), 0.0);
      }
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (Index k = 0; k < values[i].size(); ++k) {
        const double g = params[i].grad.data()[k];
        m[i][k] = 0.9 * m[i][k] + 0.1 * g;
        v[i][k] = 0.999 * v[i][k] + 0.001 * g * g;
        const double m_hat = m[i][k] / (1.0 - std::pow(0.9, t));
        const double v_hat = v[i][k] / (1.0 - std::pow(0.999, t));
        values[i].data()[k] = float(values[i].data()[k] - lr * m_hat / (std::sqrt(v_hat) + 1e-8));
      }
    }
  }
};

}  // namespace

using AdamStep = Parameters;

TEST_F(AdamStep, MatchesTheTextbookRuleOverSeveralSteps) {
  relist();
  Adam adam(0.01f);
  adam.set_parameters(list);
  ReferenceAdam ref{0.01f, {}, {}};
  std::vector<Matrix> values;
  for (const Tensor& t : tensors) values.push_back(t.data);
  for (int s = 0; s < 6; ++s) {
    for (Tensor& t : tensors) t.grad = random_matrix(t.data.rows(), t.data.cols(), gen, 2.0f);
    ref.step(tensors, values);
    adam.step();
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      ASSERT_TRUE(close(tensors[i].data, values[i], 2e-6f, 1e-5f))
          << "step " << s << ", parameter " << i;
    }
  }
  EXPECT_EQ(adam.step_count, 6);
}

TEST_F(AdamStep, MomentsAreFusedRunningAverages) {
  relist();
  Adam adam(0.001f);
  adam.set_parameters(list);
  std::vector<const float*> storage;
  for (std::size_t i = 0; i < adam.params.size(); ++i) {
    storage.push_back(adam.state_of(i, 0).data());
  }
  std::vector<Matrix> m, v;
  for (const Tensor& t : tensors) {
    m.push_back(Matrix::Zero(t.data.rows(), t.data.cols()));
    v.push_back(Matrix::Zero(t.data.rows(), t.data.cols()));
  }
  for (int s = 0; s < 3; ++s) {
    for (Tensor& t : tensors) t.grad = random_matrix(t.data.rows(), t.data.cols(), gen, 2.0f);
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      for (Index k = 0; k < m[i].size(); ++k) {
        const float g = tensors[i].grad.data()[k];
        m[i].data()[k] = std::fma(0.9f, m[i].data()[k], (1.0f - 0.9f) * g);
        v[i].data()[k] = std::fma(0.999f, v[i].data()[k], (1.0f - 0.999f) * g * g);
      }
    }
    adam.step();
  }
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    EXPECT_EQ(adam.state_of(i, 0), m[i]) << "parameter " << i;
    EXPECT_EQ(adam.state_of(i, 1), v[i]) << "parameter " << i;
    EXPECT_EQ(adam.state_of(i, 0).data(), storage[i]) << "steps reuse the moment storage";
  }
}

TEST(Adam, FirstStepMovesByTheLearningRate) {
  Tensor w(mat({{1, 1, 1, 1}}), true);
  w.grad = mat({{3, -0.02f, 0, 1e4f}});
  Adam adam(0.1f);
  adam.set_parameters({&w});
  adam.step();
  // The corrections cancel the 0.1 and 0.001 factors: the step is lr * g / (|g| + eps).
  EXPECT_TRUE(close(w.data, mat({{0.9f, 1.1f, 1, 0.9f}}), 1e-6f, 0.0f));
  EXPECT_EQ(w.data(0, 2), 1.0f) << "a zero gradient leaves the value exactly as it was";
  EXPECT_EQ(w.grad, mat({{3, -0.02f, 0, 1e4f}})) << "the step leaves gradients alone";
}

TEST(Adam, FrozenParametersKeepTheirPlaceAndZeroMoments) {
  // Eleven elements: eight through the vector kernel and a tail of three.
  Tensor frozen(Matrix::Constant(1, 11, 5.0f), false);
  Tensor live(Matrix(Eigen::RowVectorXf::LinSpaced(11, 1.0f, 11.0f)), true);
  live.grad = Matrix::Ones(1, 11);
  Adam adam(0.1f);
  adam.set_parameters({&frozen, &live});
  ASSERT_EQ(adam.state.size(), 4u);  // two moments per parameter
  EXPECT_EQ(adam.state_of(0, 0), Matrix::Zero(1, 11));
  EXPECT_EQ(adam.state_of(1, 1), Matrix::Zero(1, 11));
  adam.step();
  adam.step();
  EXPECT_EQ(frozen.data, Matrix::Constant(1, 11, 5.0f));
  EXPECT_EQ(adam.state_of(0, 0), Matrix::Zero(1, 11));
  EXPECT_EQ(adam.state_of(0, 1), Matrix::Zero(1, 11));
  EXPECT_TRUE(close(adam.state_of(1, 0), Matrix::Constant(1, 11, 0.19f), 0.0f, 1e-6f));
  // Each step moves by the learning rate: a constant gradient has m_hat = g, v_hat = g^2.
  const Matrix want = Eigen::RowVectorXf::LinSpaced(11, 0.8f, 10.8f);
  EXPECT_TRUE(close(live.data, want, 4e-6f, 0.0f));
}

TEST(Adam, StepCountAndRestarts) {
  Adam adam(0.1f);
  adam.step();
  adam.step();
  EXPECT_EQ(adam.step_count, 2) << "steps before set_parameters only count";
  EXPECT_TRUE(adam.state.empty());

  Tensor w(mat({{0, 0}}), true);
  w.grad = mat({{1, -1}});
  adam.set_parameters({&w});
  EXPECT_EQ(adam.step_count, 0);
  adam.step();
  adam.step();
  w.data.setZero();
  w.grad = mat({{-4, 4}});
  // A new list restarts Adam: zero moments, and the next step is again t = 1, which moves by
  // the learning rate whatever the history.
  adam.set_parameters({&w});
  EXPECT_EQ(adam.step_count, 0);
  EXPECT_EQ(adam.state_of(0, 0), Matrix::Zero(1, 2));
  adam.step();
  EXPECT_EQ(adam.step_count, 1);
  EXPECT_TRUE(close(w.data, mat({{0.1f, -0.1f}}), 1e-6f, 0.0f));
}

TEST(Adam, RejectsShapesThatChangedSinceSetParameters) {
  Tensor a(mat({{1, 2}}), true);
  a.grad = mat({{1, 1}});
  Tensor b(mat({{1, 2}}), true);
  b.grad = mat({{1, 1}});
  Adam adam(0.1f);
  adam.set_parameters({&a, &b});
  adam.step();
  const Matrix a_after_one_step = a.data;

  b.data = mat({{1, 2, 3}, {4, 5, 6}});  // the value Python can assign
  b.grad = Matrix::Ones(2, 3);
  expect_runtime_error([&] { adam.step(); },
                       "Adam.step: parameter 1 is 2 x 3 but was 1 x 2 at set_parameters");

  b.data = mat({{1, 2}});
  b.grad = mat({{1, 1, 1, 1}});
  expect_runtime_error([&] { adam.step(); },
                       "Adam.step: parameter 1 gradient is 1 x 4 but its value is 1 x 2");

  EXPECT_EQ(adam.step_count, 1) << "a refused step changes nothing";
  EXPECT_EQ(a.data, a_after_one_step);

  // A frozen parameter is never touched, so its shape may change freely.
  b.requires_grad = false;
  b.data = Matrix::Ones(4, 4);
  adam.step();
  EXPECT_EQ(adam.step_count, 2);
}

// ---- Adam's element kernels ----

namespace {

// Runs each case on every instruction set this processor has (kernels::available), on the
// kernel table of that set; restores the load-time choice afterwards.
class AdamKernels : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() >= velkor::kernels::available_count()) {
      GTEST_SKIP() << "this processor has " << velkor::kernels::available_count()
                   << " instruction-set paths";
    }
    velkor::kernels::select(velkor::kernels::available(GetParam()));
  }
  void TearDown() override { velkor::kernels::select(velkor::kernels::available(0)); }
  // Largest error of the step a m / (sqrt(v c2) + eps), relative to the step, in units of
  // FLT_EPSILON: five exactly rounded operations.
  static constexpr double step_bound = 2.5;
};

using AdamConstants = velkor::core::rules::Adam::Constants;

// The constants Adam::step uses at step t with learning rate 0.01.
AdamConstants constants_at(int t) {
  const float b1 = static_cast<float>(1.0 - std::pow(static_cast<double>(0.9f), t));
  const float b2 = static_cast<float>(1.0 - std::pow(static_cast<double>(0.999f), t));
  return {0.9f, 0.999f, 1.0f - 0.9f, 1.0f - 0.999f, 1e-8f, 0.01f * (1.0f / b1), 1.0f / b2};
}

// One Adam step over n elements on the active kernels.
void adam_step(std::vector<float>& w, std::vector<float>& m, std::vector<float>& v,
               const std::vector<float>& g, const AdamConstants& k) {
  float* moments[] = {m.data(), v.data()};
  velkor::core::rules::apply<velkor::core::rules::Adam>(0, w.data(), moments, g.data(),
                                                        static_cast<Index>(w.size()), k);
}

double ulp(double x) {
  int e = 0;
  std::frexp(std::fmax(std::fabs(x), double(std::numeric_limits<float>::min())), &e);
  return std::ldexp(1.0, e - 24);
}

}  // namespace

TEST_P(AdamKernels, MatchTheExactRuleWithinTheirBound) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const float inf = std::numeric_limits<float>::infinity();
  const Index n = 4099;  // 512 vector blocks and a tail of 3
  for (int t : {1, 2, 10, 1000, 1000000}) {
    const AdamConstants k = constants_at(t);
    // Moments and gradients over many orders of magnitude, with exact zeros, subnormal second
    // moments and infinite ones; v stays below FLT_MAX / c2 otherwise, since v c2 overflowing
    // float is a property of the rule, not of a kernel.
    std::vector<float> w(n), m(n), v(n), g(n);
    for (Index i = 0; i < n; ++i) {
      const double sign = u(gen) < 0.5 ? -1.0 : 1.0;
      w[i] = i % 2 ? 0.0f : static_cast<float>(sign * std::pow(10.0, -6 + 8 * u(gen)));
      m[i] = static_cast<float>(sign * std::pow(10.0, -30 + 48 * u(gen)));
      g[i] = u(gen) < 0.3 ? 0.0f : static_cast<float>(-sign * std::pow(10.0, -20 + 35 * u(gen)));
      const double kind = u(gen);
      v[i] = kind < 0.05   ? 0.0f
             : kind < 0.1  ? static_cast<float>(1e-45 * (1.0 + 8e6 * u(gen)))  // subnormal
             : kind < 0.12 ? inf
                           : static_cast<float>(std::pow(10.0, -38 + 72 * u(gen)) / k.c2);
    }
    std::vector<float> want_m(n), want_v(n);
    for (Index i = 0; i < n; ++i) {
      want_m[i] = std::fma(0.9f, m[i], (1.0f - 0.9f) * g[i]);
      want_v[i] = std::fma(0.999f, v[i], (1.0f - 0.999f) * g[i] * g[i]);
    }
    const std::vector<float> w0 = w;
    adam_step(w, m, v, g, k);

    int mismatches = 0;
    double worst = 0.0;  // largest error as a fraction of its tolerance
    std::string first;
    for (Index i = 0; i < n; ++i) {
      ASSERT_EQ(m[i], want_m[i]) << "t " << t << ", element " << i;
      ASSERT_EQ(v[i], want_v[i]) << "t " << t << ", element " << i;
      const double step = double(k.step_size) * want_m[i] /
                          (std::sqrt(double(want_v[i]) * k.c2) + double(k.epsilon));
      const double want = double(w0[i]) - step;
      const double diff = std::fabs(double(w[i]) - want);
      // The step's own error, then the rounding of w - step to float.
      const double tol = step_bound * FLT_EPSILON * std::fabs(step) + ulp(want);
      worst = std::fmax(worst, diff / tol);
      if (!(diff <= tol) && mismatches++ < 4) {
        first += " [" + std::to_string(i) + "] w " + std::to_string(w0[i]) + " m " +
                 std::to_string(want_m[i]) + " v " + std::to_string(want_v[i]) + ": got " +
                 std::to_string(w[i]) + ", want " + std::to_string(want) + ";";
      }
    }
    EXPECT_EQ(mismatches, 0) << "t " << t << ", largest error " << worst
                             << " of the tolerance among finite results;" << first;
  }
}

TEST_P(AdamKernels, ZeroSecondMomentGivesAFiniteStep) {
  // Guards against sqrt(0) computed as 0 * rsqrt(0) = 0 * inf = NaN.
  const Index n = 19;  // two vector blocks and a tail
  std::vector<float> w(n, 1.0f), m(n, 0.0f), v(n, 0.0f), g(n, 0.0f);
  for (Index i = 0; i < n; i += 2) m[i] = 1e-12f;  // v = 0 with m != 0: the step is a m / eps
  const AdamConstants k = constants_at(3);
  adam_step(w, m, v, g, k);
  for (Index i = 0; i < n; ++i) {
    const double want = i % 2 ? 1.0 : 1.0 - double(k.step_size) * double(0.9f * 1e-12f) / 1e-8;
    EXPECT_NEAR(w[i], want, 1e-7) << "element " << i;
    EXPECT_EQ(v[i], 0.0f);
  }
}

// Path 0 is the widest the processor has; the last available one is the baseline.
INSTANTIATE_TEST_SUITE_P(Paths, AdamKernels, ::testing::Values(0, 1, 2));
