// Every activation of the list, through its op, on every instruction-set path and at one and
// two threads: the forward against a float64 reference, the backward (assigned and added)
// against the float64 derivative, the derivative against central differences of the op's own
// forward, and every path's bits against the baseline's. The references are a table indexed by
// the kind, sized by the list: an activation added without one does not compile.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "autograd/activations.h"
#include "autograd/ops/activation_op.h"
#include "autograd/tensor.h"
#include "kernels/kernels.h"

namespace {

namespace k = velkor::kernels;
using velkor::autograd::Activation;
using velkor::autograd::activation_info;
using velkor::autograd::kActivationCount;
using velkor::autograd::kActivations;
using velkor::autograd::Matrix;
using velkor::autograd::Tensor;
using velkor::autograd::ops::ActivationOp;

// f(x) and f'(x) in double, with the kind's setting a.
struct Reference {
  double (*f)(double x, double a);
  double (*df)(double x, double a);
};

const Reference kReferences[] = {
    // relu
    {[](double x, double) { return x < 0 ? 0.0 : x; },
     [](double x, double) { return x > 0 ? 1.0 : 0.0; }},
    // leaky_relu
    {[](double x, double a) { return x <= 0 ? a * x : x; },
     [](double x, double a) { return x > 0 ? 1.0 : a; }},
    // tanh
    {[](double x, double) { return std::tanh(x); },
     [](double x, double) { return 1.0 - std::tanh(x) * std::tanh(x); }},
    // sigmoid
    {[](double x, double) { return 1.0 / (1.0 + std::exp(-x)); },
     [](double x, double) {
       const double s = 1.0 / (1.0 + std::exp(-x));
       return s * (1.0 - s);
     }},
};
static_assert(sizeof(kReferences) / sizeof(kReferences[0]) == kActivationCount,
              "every activation of the list needs a float64 reference here");

constexpr float kSetting = 0.2f;  // the setting of the kinds that have one

// 300 x 200, so that two threads split it into blocks; magnitudes from 1e-3 to 1e3, the edge
// cases of the masks and the saturating values.
Matrix inputs(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Matrix v(300, 200);
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    v.data()[i] = u(gen) * std::pow(10.0f, static_cast<float>(i % 7) - 3);
  }
  const float special[] = {0.0f, -0.0f, 1e30f, -1e30f, 100.0f, -100.0f, 1e-40f, -1e-40f};
  for (int i = 0; i < 8; ++i) v.data()[i * 997] = special[i];
  return v;
}

bool same_bits(const Matrix& a, const Matrix& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Outcome {
  Matrix y, gx_assigned, gx_added;
};

// The op's forward and its backward both ways, from x, dY and a start for the added gradient.
Outcome run(Activation kind, const Matrix& x, const Matrix& gy, const Matrix& start) {
  Tensor in(x, true), out;
  ActivationOp op(kind, &in, &out, kSetting);
  op.forward();
  out.grad = gy;
  Outcome r;
  r.y = out.data;
  in.grad = start;
  op.backward();  // adds
  r.gx_added = in.grad;
  struct AssignAll final : velkor::autograd::GradientWrites {
    bool assign(const Tensor*) override { return true; }
  } assign;
  in.grad = start;
  op.backward_into(assign);
  r.gx_assigned = in.grad;
  return r;
}

// (kind, path, threads); path 0 is the widest the processor has, the last the baseline.
struct Case {
  int kind;
  int path;
  int threads;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(kActivations[info.param.kind].layer) + "_path" +
         std::to_string(info.param.path) + "_threads" + std::to_string(info.param.threads);
}

class EveryActivation : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().path >= k::available_count()) {
      GTEST_SKIP() << "this processor has " << k::available_count() << " paths";
    }
    threads_before_ = omp_get_max_threads();
    threshold_before_ = k::parallel_threshold();
  }
  void TearDown() override {
    k::select(k::available(0));
    omp_set_num_threads(threads_before_);
    k::set_parallel_threshold(threshold_before_);
  }
  void use(int path, int threads) {
    k::select(k::available(path));
    omp_set_num_threads(threads);
    k::set_parallel_threshold(threads > 1 ? 0 : std::numeric_limits<k::Index>::max());
  }
  int threads_before_ = 1;
  k::Index threshold_before_ = 0;
};

TEST_P(EveryActivation, MatchesFloat64AndTheBaselineBitForBit) {
  const auto kind = static_cast<Activation>(GetParam().kind);
  const Reference& ref = kReferences[GetParam().kind];
  const double a = velkor::autograd::has_param(kind) ? kSetting : 0.0;
  const Matrix x = inputs(1), gy = inputs(2), start = inputs(3);

  use(k::available_count() - 1, 1);
  const Outcome base = run(kind, x, gy, start);
  use(GetParam().path, GetParam().threads);
  const Outcome got = run(kind, x, gy, start);
  EXPECT_TRUE(same_bits(got.y, base.y)) << "forward on " << k::active().name;
  EXPECT_TRUE(same_bits(got.gx_assigned, base.gx_assigned)) << "backward on " << k::active().name;
  EXPECT_TRUE(same_bits(got.gx_added, base.gx_added)) << "backward on " << k::active().name;

  int bad = 0;
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    const double xi = x.data()[i];
    const double y = ref.f(xi, a);
    const double g = gy.data()[i] * ref.df(xi, a);
    // abs + rel |want|, the absolute part scaled by what was rounded on the way: a derivative
    // taken from a rounded output (1 - y^2 near saturation) is exact only to an epsilon of the
    // output gradient, and an added gradient to one of its start.
    const double scale = std::fabs(gy.data()[i]) + std::fabs(start.data()[i]);
    const auto close = [](double got_value, double want, double rel, double abs) {
      return std::fabs(got_value - want) <= rel * std::fabs(want) + abs + 1e-7;
    };
    const bool ok = close(got.y.data()[i], y, 4e-7, 0.0) &&
                    close(got.gx_assigned.data()[i], g, 2e-6, 5e-7 * scale) &&
                    close(got.gx_added.data()[i], start.data()[i] + g, 2e-6, 5e-7 * scale);
    if (!ok && bad++ < 4) {
      ADD_FAILURE() << activation_info(kind).layer << " at x = " << xi << ": y " << got.y.data()[i]
                    << " want " << y << ", dX " << got.gx_assigned.data()[i] << " want " << g;
    }
  }
  EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryActivation, ::testing::ValuesIn([] {
                           std::vector<Case> cases;
                           for (int kind = 0; kind < static_cast<int>(kActivationCount); ++kind) {
                             for (int path = 0; path < 3; ++path) {
                               for (int threads : {1, 2}) cases.push_back({kind, path, threads});
                             }
                           }
                           return cases;
                         }()),
                         case_name);

// The derivative each kind's backward applies is that of its own forward: central differences
// of the float forward, away from the kinks at 0.
TEST(EveryActivationDerivative, MatchesCentralDifferencesOfItsForward) {
  for (std::size_t kind = 0; kind < kActivationCount; ++kind) {
    const auto id = static_cast<Activation>(kind);
    Matrix x(1, 9);
    x << -4.0f, -1.5f, -0.5f, -0.1f, 0.1f, 0.3f, 1.0f, 2.5f, 5.0f;
    const Matrix ones = Matrix::Ones(1, 9);
    const Outcome r = run(id, x, ones, Matrix::Zero(1, 9));
    const float h = 1e-2f;
    const Outcome up = run(id, x.array() + h, ones, Matrix::Zero(1, 9));
    const Outcome down = run(id, x.array() - h, ones, Matrix::Zero(1, 9));
    for (int i = 0; i < 9; ++i) {
      const double fd = (static_cast<double>(up.y(0, i)) - down.y(0, i)) / (2.0 * h);
      EXPECT_NEAR(r.gx_assigned(0, i), fd, 2e-3 + 2e-3 * std::fabs(fd))
          << kActivations[kind].layer << " at x = " << x(0, i);
    }
  }
}

// Large inputs saturate instead of overflowing to NaN, and NaN passes through.
TEST(EveryActivationDerivative, SaturatesForHugeInputsAndPassesNaN) {
  for (std::size_t kind = 0; kind < kActivationCount; ++kind) {
    const auto id = static_cast<Activation>(kind);
    Matrix x(1, 3);
    x << 1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN();
    const Outcome r = run(id, x, Matrix::Ones(1, 3), Matrix::Zero(1, 3));
    EXPECT_FALSE(std::isnan(r.y(0, 0)) || std::isnan(r.y(0, 1))) << kActivations[kind].layer;
    EXPECT_FALSE(std::isnan(r.gx_assigned(0, 0)) || std::isnan(r.gx_assigned(0, 1)))
        << kActivations[kind].layer;
    EXPECT_TRUE(std::isnan(r.y(0, 2))) << kActivations[kind].layer;
  }
}

}  // namespace
