// SGD and Adam: updates against exactly rounded and double-precision references, gradient
// zeroing, Adam's positional state and restarts, and the shape guards.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/adam.h"
#include "core/optimizer.h"
#include "core/sgd.h"
#include "matrix_testing.h"

using lumarc::testing::close;
using lumarc::testing::mat;
using velkor::autograd::Index;
using velkor::autograd::Matrix;
using velkor::autograd::Tensor;
using velkor::core::Adam;
using velkor::core::Optimizer;
using velkor::core::SGD;

namespace {

Matrix random_matrix(Index rows, Index cols, std::mt19937& gen, float scale = 1.0f) {
  std::uniform_real_distribution<float> u(-scale, scale);
  Matrix m(rows, cols);
  for (Index k = 0; k < m.size(); ++k) m.data()[k] = u(gen);
  return m;
}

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
    tensors.back().grad = random_matrix(tensors.back().data.rows(), tensors.back().data.cols(),
                                        gen, 2.0f);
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
  for (const Matrix& m : adam.first_moments) storage.push_back(m.data());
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
    EXPECT_EQ(adam.first_moments[i], m[i]) << "parameter " << i;
    EXPECT_EQ(adam.second_moments[i], v[i]) << "parameter " << i;
    EXPECT_EQ(adam.first_moments[i].data(), storage[i]) << "steps reuse the moment storage";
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
  Tensor frozen(mat({{5, 5}}), false);
  Tensor live(mat({{1, 2, 3}}), true);
  live.grad = mat({{1, 1, 1}});
  Adam adam(0.1f);
  adam.set_parameters({&frozen, &live});
  ASSERT_EQ(adam.first_moments.size(), 2u);
  EXPECT_EQ(adam.first_moments[0], Matrix::Zero(1, 2));
  EXPECT_EQ(adam.second_moments[1], Matrix::Zero(1, 3));
  adam.step();
  adam.step();
  EXPECT_EQ(frozen.data, mat({{5, 5}}));
  EXPECT_EQ(adam.first_moments[0], Matrix::Zero(1, 2));
  EXPECT_EQ(adam.second_moments[0], Matrix::Zero(1, 2));
  EXPECT_TRUE(close(adam.first_moments[1], Matrix::Constant(1, 3, 0.19f), 0.0f, 1e-6f));
  EXPECT_TRUE(close(live.data, mat({{0.8f, 1.8f, 2.8f}}), 1e-6f, 0.0f));
}

TEST(Adam, StepCountAndRestarts) {
  Adam adam(0.1f);
  adam.step();
  adam.step();
  EXPECT_EQ(adam.step_count, 2) << "steps before set_parameters only count";
  EXPECT_TRUE(adam.first_moments.empty());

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
  EXPECT_EQ(adam.first_moments[0], Matrix::Zero(1, 2));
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
