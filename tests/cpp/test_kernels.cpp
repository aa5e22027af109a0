// The element kernels on every instruction-set path this processor runs and at one and two
// threads (with the size threshold at 0, so that large inputs are split into blocks): each
// against a reference written out here element by element, bit for bit where the kernel is a
// few exactly rounded operations, and against the baseline path bit for bit everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/rule_optimizer.h"
#include "kernel_settings.h"
#include "kernels/kernels.h"

namespace {

namespace k = velkor::kernels;
using k::Index;
using Floats = std::vector<float>;

// 299 x 200: on two threads each pass is cut in two, the second share shorter and, for
// element-wise passes, ending inside a cache line; column sums run in blocks of 64 columns.
constexpr Index rows = 299, cols = 200, n = rows * cols;

// Values over many magnitudes with the edge cases of the masks: +-0, NaN, +-inf.
Floats inputs(unsigned seed) {
  // The same seed gives the same vector on each call, because the generator is local and freshly
  // seeded, so a failure can be reproduced.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Floats v(n);
  // The scale cycles with the index from 10^-3 (i % 7 == 0) to 10^3 (i % 7 == 6), so neighbours
  // differ widely in size and a sum taken in another order rounds differently.
  for (Index i = 0; i < n; ++i) v[i] = u(gen) * std::pow(10.0f, static_cast<float>(i % 7) - 3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float special[] = {0.0f, -0.0f, nan, inf, -inf, 1e-40f, -1e-40f};
  // The seven positions are 0, 997, 1994 and so on to 5982, all below n and therefore distinct.
  // They do not depend on the seed, so in kernels that read several inputs a NaN meets a NaN and
  // an infinity an infinity of the same sign. In the 200-column layout they fall in seven
  // different columns, so one column sum is NaN through index 1994 while the others keep their own
  // special value.
  for (Index i = 0; i < 7; ++i) v[i * 997 % n] = special[i];
  return v;
}

// Equal bits, except that any NaN matches any NaN (payloads are not specified).
::testing::AssertionResult same_bits(const Floats& got, const Floats& want) {
  // Checked first because the loop indexes both vectors by the size of `got`.
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
  int bad = 0;
  std::string first;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // memcmp rather than == makes +0 and -0 count as different, which is what lets these tests
    // catch a kernel that loses the sign of zero.
    const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
    if (both_nan || std::memcmp(&got[i], &want[i], sizeof(float)) == 0) continue;
    // Every mismatch is counted, but only the first four are written out, which keeps the message
    // short when a whole array is wrong.
    if (bad++ < 4) {
      first += " [" + std::to_string(i) + "] got " + std::to_string(got[i]) + " want " +
               std::to_string(want[i]) + ";";
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << got.size() << " differ:" << first;
}

// The shared read-only inputs of the kernel cases. The member initialisers run before the
// constructor body, so x is already filled when b is cut from its first row. Kernels that write in
// place work on copies of these vectors, and one Data can therefore serve all cases and settings.
struct Data {
  Floats x = inputs(1), gy = inputs(2), w = inputs(3), m = inputs(4), b;
  Floats v;  // second moments: >= 0, with zeros and subnormals
  Data() {
    b.assign(x.begin(), x.begin() + cols);
    for (float& e : b) e = std::isfinite(e) ? e : 0.5f;
    v = inputs(5);
    // NaN becomes 0 and the sign is dropped, but infinities stay, so the square root in Adam's
    // step never sees a negative input while +inf is still exercised.
    for (float& e : v) e = std::isnan(e) ? 0.0f : std::fabs(e);
  }
};

// One kernel: what it writes, computed by the kernel and by the reference.
struct KernelCase {
  const char* name;
  // Both return the outputs in the same layout. A kernel with several outputs has them appended
  // one after another, so a single comparison covers them all.
  std::function<Floats(const Data&)> run, reference;
};

// Written as v < 0 so that NaN and -0 pass through unchanged: both compare false. A kernel using a
// maximum that returned 0 for either would fail the bit comparison.
float relu_of(float v) { return v < 0.0f ? 0.0f : v; }

// With `start` the sums continue from it beginning at row 0; without it they begin as row 0 itself
// and add from row 1. Starting from 0.0f instead would turn a sum of -0 into +0. Rows are added
// strictly from top to bottom, because float addition in another order gives other bits.
Floats column_sum_reference(const Floats& g, const Floats* start) {
  Floats s(cols);
  for (Index j = 0; j < cols; ++j) {
    s[j] = start ? (*start)[j] : g[j];
    for (Index i = start ? 0 : 1; i < rows; ++i) s[j] += g[i * cols + j];
  }
  return s;
}

Floats relu_grad_reference(const Data& d, bool assign) {
  Floats gx = d.w;
  for (Index i = 0; i < n; ++i) {
    // The comparison is false for NaN and for both zeros, so the gradient there is +0 whatever gy
    // holds.
    const float g = d.x[i] > 0.0f ? d.gy[i] : 0.0f;
    // When accumulating, the masked 0 is still added rather than skipped: -0 + 0 is +0, so a
    // kernel that left masked elements untouched would differ at index 997, where both x and w are
    // -0.
    gx[i] = assign ? g : gx[i] + g;
  }
  return gx;
}

namespace rules = velkor::core::rules;

// The last two values carry Adam's bias correction as it stands after two steps: 0.01 / (1 - 0.81)
// is about 0.0526, and 1 / (1 - 0.998001) is about 500.25.
const rules::Adam::Constants adam_constants{0.9f,
                                            0.999f,
                                            1.0f - 0.9f,
                                            1.0f - 0.999f,
                                            1e-8f,
                                            0.01f / (1.0f - 0.9f * 0.9f),
                                            1.0f / (1.0f - 0.999f * 0.999f)};

// Builds the list anew on each call. The lambdas are stored in std::function and run after the
// loops below have ended, so they capture the loop variables by value; a reference would dangle.
std::vector<KernelCase> cases() {
  std::vector<KernelCase> c;
  c.push_back({"add_bias",
               [](const Data& d) {
                 Floats y(n);
                 k::add_bias(d.x.data(), d.b.data(), y.data(), rows, cols);
                 return y;
               },
               [](const Data& d) {
                 Floats y(n);
                 for (Index i = 0; i < n; ++i) y[i] = d.x[i] + d.b[i % cols];
                 return y;
               }});
  c.push_back({"bias_relu",
               [](const Data& d) {
                 Floats a(n), h(n);
                 k::bias_relu(d.x.data(), d.b.data(), a.data(), h.data(), rows, cols);
                 a.insert(a.end(), h.begin(), h.end());
                 return a;
               },
               [](const Data& d) {
                 // The first n elements are the biased sums and the next n their relu, the order
                 // in which the kernel side appends h to a.
                 Floats a(2 * n);
                 for (Index i = 0; i < n; ++i) a[i] = d.x[i] + d.b[i % cols];
                 for (Index i = 0; i < n; ++i) a[n + i] = relu_of(a[i]);
                 return a;
               }});
  for (bool assign : {true, false}) {
    c.push_back({assign ? "copy" : "add",
                 [assign](const Data& d) {
                   Floats to = d.w;
                   k::copy_or_add(d.gy.data(), to.data(), n, assign);
                   return to;
                 },
                 [assign](const Data& d) {
                   Floats to = d.w;
                   for (Index i = 0; i < n; ++i) to[i] = assign ? d.gy[i] : to[i] + d.gy[i];
                   return to;
                 }});
    c.push_back(
        {assign ? "column_sums_assign" : "column_sums_add",
         [assign](const Data& d) {
           // gb starts as b in both modes. When assigning, the reference ignores b, so a kernel
           // that added to the old contents would show up.
           Floats gb = d.b;
           k::column_sums(d.gy.data(), gb.data(), rows, cols, assign);
           return gb;
         },
         [assign](const Data& d) { return column_sum_reference(d.gy, assign ? nullptr : &d.b); }});
    c.push_back({assign ? "relu_grad_column_sums_assign" : "relu_grad_column_sums_add",
                 [assign](const Data& d) {
                   Floats gx = d.w, gb = d.b;
                   // The two flags are opposite on purpose of coverage: when gx is assigned, gb
                   // accumulates, and the other way round. The "assign" in the case name refers to
                   // gx.
                   k::relu_grad_column_sums(d.x.data(), d.gy.data(), gx.data(), gb.data(), rows,
                                            cols, assign, !assign);
                   gx.insert(gx.end(), gb.begin(), gb.end());
                   return gx;
                 },
                 [assign](const Data& d) {
                   Floats gx = relu_grad_reference(d, assign);
                   // The column sums are taken over gx as it stands after the update, so when gx
                   // accumulates they include its old values and not just this pass's masked
                   // gradient.
                   const Floats gb = column_sum_reference(gx, assign ? &d.b : nullptr);
                   gx.insert(gx.end(), gb.begin(), gb.end());
                   return gx;
                 }});
  }
  // SGD's three element steps: plain, momentum and Nesterov (variants 0, 1, 2).
  for (int variant : {0, 1, 2}) {
    c.push_back({variant == 0   ? "sgd"
                 : variant == 1 ? "sgd_momentum"
                                : "sgd_nesterov",
                 [variant](const Data& d) {
                   Floats w = d.w, b = d.m;
                   float* state[] = {b.data()};
                   rules::apply<rules::SGD>(variant, w.data(), state, d.gy.data(), n,
                                            {0.05f, 0.9f});
                   // The plain variant leaves the buffer out of its result, so only w is compared
                   // there; the other two also compare the updated momentum.
                   if (variant > 0) w.insert(w.end(), b.begin(), b.end());
                   return w;
                 },
                 [variant](const Data& d) {
                   Floats w = d.w, b = d.m;
                   for (Index i = 0; i < n; ++i) {
                     if (variant == 0) {
                       // fma rounds once. A separate multiply and add would round twice and could
                       // differ in the last bit, so the references use fma wherever the kernel is
                       // expected to.
                       w[i] = std::fma(-0.05f, d.gy[i], w[i]);
                       continue;
                     }
                     b[i] = std::fma(0.9f, b[i], d.gy[i]);
                     // Both variants use the buffer just updated. With b = 1 and g = 1, b becomes
                     // 1.9; momentum then steps by 1.9, while Nesterov steps by 0.9 * 1.9 + 1 =
                     // 2.71, which moves w by -0.095 and -0.1355.
                     const float step = variant == 1 ? b[i] : std::fma(0.9f, b[i], d.gy[i]);
                     w[i] = std::fma(-0.05f, step, w[i]);
                   }
                   if (variant > 0) w.insert(w.end(), b.begin(), b.end());
                   return w;
                 }});
  }
  c.push_back({"add_scaled",
               [](const Data& d) {
                 Floats g = d.gy;
                 k::add_scaled(g.data(), d.w.data(), 1e-3f, n);
                 return g;
               },
               [](const Data& d) {
                 Floats g = d.gy;
                 for (Index i = 0; i < n; ++i) g[i] = std::fma(1e-3f, d.w[i], g[i]);
                 return g;
               }});
  c.push_back({"adam",
               [](const Data& d) {
                 Floats w = d.w, m = d.m, v = d.v;
                 // The order matters: the first moment comes first, then the second, matching how
                 // the reference appends them.
                 float* moments[] = {m.data(), v.data()};
                 rules::apply<rules::Adam>(0, w.data(), moments, d.gy.data(), n, adam_constants);
                 w.insert(w.end(), m.begin(), m.end());
                 w.insert(w.end(), v.begin(), v.end());
                 return w;
               },
               [](const Data& d) {
                 const rules::Adam::Constants& c = adam_constants;
                 Floats w = d.w, m = d.m, v = d.v;
                 for (Index i = 0; i < n; ++i) {
                   m[i] = std::fma(c.beta1, m[i], (1.0f - c.beta1) * d.gy[i]);
                   // The product is evaluated from the left, ((1 - beta2) * g) * g, and rounded
                   // before the fma. Squaring g first would be the same formula with different
                   // bits.
                   v[i] = std::fma(c.beta2, v[i], (1.0f - c.beta2) * d.gy[i] * d.gy[i]);
                   // Uses the moments just updated. Epsilon is added outside the root, so where v
                   // and g are both 0, as at index 0, the divisor is 1e-8 and not 0.
                   w[i] -= c.step_size * m[i] / (std::sqrt(v[i] * c.c2) + c.epsilon);
                 }
                 w.insert(w.end(), m.begin(), m.end());
                 w.insert(w.end(), v.begin(), v.end());
                 return w;
               }});
  c.push_back({"gather_rows",
               [](const Data& d) {
                 std::vector<int> order(rows);
                 // 7 and 299 share no factor, so this is a permutation: rows 3, 10, 17 and so on
                 // up to 297, then 5. Each row is fetched exactly once and never next to its
                 // predecessor.
                 for (Index i = 0; i < rows; ++i) order[i] = static_cast<int>((i * 7 + 3) % rows);
                 Floats out(n);
                 k::gather_rows(d.x.data(), cols, order.data(), rows, out.data());
                 return out;
               },
               [](const Data& d) {
                 Floats out(n);
                 for (Index i = 0; i < rows; ++i) {
                   for (Index j = 0; j < cols; ++j)
                     out[i * cols + j] = d.x[(i * 7 + 3) % rows * cols + j];
                 }
                 return out;
               }});
  return c;
}

// (path, threads): path 0 is the widest the processor has, the last available the baseline.
struct Setting {
  int path;
  int threads;
};

// Runs each test body once per Setting. The skip in SetUp keeps the body from running, so a path
// index the processor lacks is never selected.
class KernelPaths : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    if (GetParam().path >= k::available_count()) {
      GTEST_SKIP() << "this processor has " << k::available_count() << " paths";
    }
  }
  void use(int path, int threads) { settings_.use(path, threads); }
  lumarc::testing::KernelSettings settings_;
};

TEST_P(KernelPaths, EveryKernelMatchesItsReferenceAndTheBaselineBitForBit) {
  const Data d;
  const int baseline = k::available_count() - 1;
  for (const KernelCase& c : cases()) {
    // The baseline always runs on one thread, so the second comparison checks the instruction set
    // and the split into threads together.
    use(baseline, 1);
    const Floats base = c.run(d);
    use(GetParam().path, GetParam().threads);
    const Floats got = c.run(d);
    EXPECT_TRUE(same_bits(got, c.reference(d))) << c.name << " on " << k::active().name;
    EXPECT_TRUE(same_bits(got, base)) << c.name << " on " << k::active().name << " vs baseline";
  }
}

TEST_P(KernelPaths, SoftmaxRowsMatchADoubleReferenceAndTheBaselineBitForBit) {
  // Rows of 1, 10 and 37 logits (vector bodies and tails), one-hot by weights and by index.
  std::mt19937 gen(3);
  std::normal_distribution<float> z(0.0f, 4.0f);
  for (Index classes : {1, 10, 37}) {
    Floats logits(classes), t(classes, 0.0f);
    for (float& e : logits) e = z(gen);
    // The middle class: 0, 5 and 18 for the three sizes. With a single class the probability is 1,
    // so both the value and the gradient are 0.
    const Index hot = classes / 2;
    t[hot] = 1.0f;
    // Subtracting the largest logit keeps each exponential at or below 1, so the sum cannot
    // overflow. The expected value is the log-probability of the hot class, hence zero or
    // negative, not a loss with its sign flipped.
    double mx = logits[0], s = 0.0;
    for (float e : logits) mx = std::fmax(mx, e);
    for (float e : logits) s += std::exp(e - mx);
    const double want = logits[hot] - mx - std::log(s);
    const float r = 0.25f;
    Floats results[2][2];  // [baseline, this path][by weights, by index]
    float values[2][2];
    for (int which = 0; which < 2; ++which) {
      if (which == 0)
        use(k::available_count() - 1, 1);
      else
        use(GetParam().path, 1);
      for (int by_index = 0; by_index < 2; ++by_index) {
        // A fresh copy for each call, because the kernel overwrites the logits with the gradient.
        Floats row = logits;
        values[which][by_index] =
            k::softmax_xent_row(row.data(), by_index ? nullptr : t.data(), hot, classes, true, r);
        results[which][by_index] = row;
      }
    }
    // Only this path's result by weights is held against double precision. The exact comparisons
    // at the end of the loop carry that accuracy over to the call by index and to the baseline.
    EXPECT_NEAR(values[1][0], want, 1e-5 + 1e-5 * std::fabs(want)) << classes;
    for (Index j = 0; j < classes; ++j) {
      const double p = std::exp(logits[j] - mx) / s;
      EXPECT_NEAR(results[1][0][j], (p - t[j]) * r, 1e-6) << classes << " class " << j;
    }
    EXPECT_EQ(values[1][0], values[1][1]);
    EXPECT_TRUE(same_bits(results[1][0], results[1][1]));
    EXPECT_EQ(values[1][0], values[0][0]);
    EXPECT_TRUE(same_bits(results[1][0], results[0][0]));
  }
}

TEST_P(KernelPaths, SoftmaxOverRowsGivesEachRowsBitsAndSumsInRowOrder) {
  // 37 rows: two full blocks of rows and a part one; weights that are not one-hot, and class
  // indices; logits spread wide enough that some exponentials underflow to 0.
  use(GetParam().path, 1);
  std::mt19937 gen(11);
  std::normal_distribution<float> z(0.0f, 30.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  const Index n_rows = 37, classes = 10;
  Floats logits(n_rows * classes), weights(n_rows * classes), hot(n_rows);
  for (float& e : logits) e = z(gen);
  for (Index j = 0; j < n_rows; ++j) {
    hot[j] = static_cast<float>(pick(gen));
    // Row 0 has 0.5 at classes 0, 3, 6 and 9, a total of 2, and row 1 at classes 2, 5 and 8, a
    // total of 1.5, so the kernel cannot rely on weights that sum to 1.
    for (Index c = 0; c < classes; ++c) weights[j * classes + c] = (j + c) % 3 == 0 ? 0.5f : 0.0f;
  }
  for (int by_index = 0; by_index < 2; ++by_index) {
    for (bool grad : {false, true}) {
      Floats rows_out = logits, row_out = logits;
      const float got =
          k::softmax_xent_rows(rows_out.data(), by_index ? nullptr : weights.data(),
                               by_index ? hot.data() : nullptr, n_rows, classes, grad, 0.125f);
      float want = 0.0f;
      for (Index j = 0; j < n_rows; ++j) {
        // Each row is summed into a float in row order, which is why the total can be compared for
        // equality and not just closeness.
        want += k::softmax_xent_row(row_out.data() + j * classes,
                                    by_index ? nullptr : weights.data() + j * classes,
                                    static_cast<Index>(hot[j]), classes, grad, 0.125f);
      }
      EXPECT_EQ(got, want) << (by_index ? "indices" : "weights") << " grad " << grad;
      EXPECT_TRUE(same_bits(rows_out, row_out)) << (by_index ? "indices" : "weights");
    }
  }
}

// Distance from the float64 value in units in the last place of the float nearest it.
double ulps(float got, double want) {
  // The error is measured against the double itself, so it can be a fraction of an ulp. The unit
  // is the gap to the next float of larger magnitude: for a wanted 1.0 it is 2^-23.
  const float near = static_cast<float>(want);
  const double ulp =
      std::nextafter(std::fabs(near), std::numeric_limits<float>::infinity()) - std::fabs(near);
  return std::fabs(static_cast<double>(got) - want) / ulp;
}

TEST_P(KernelPaths, ExpAndLogWithinOneUlpOfDoubleAndTheBaselineBitForBit) {
  // exp over [-104, 0] (past the cut-off to 0 near -87.34), log over [2^-126, 2^128), each on a
  // fine grid, with the edge cases each promises.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The pair -87.3365 and -87.3366 straddles the logarithm of the smallest normal float, so the
  // first must give a normal result and the second exactly 0.
  Floats ex = {0.0f, -0.0f, nan, -inf, -87.3365f, -87.3366f, -1e-40f, -1e-30f, -0.34657359f};
  for (int i = 0; i <= 400000; ++i) ex.push_back(-104.0f * static_cast<float>(i) / 400000.0f);
  Floats lx = {1.0f,        1.17549435e-38f, std::numeric_limits<float>::max(),
               0.0f,        -1.0f,           inf,
               nan,         1e-40f,          0.70710677f,
               0.70710683f, 1.0000001f,      0.99999994f};
  for (int i = 0; i <= 200000; ++i) lx.push_back(1.0f + 31.0f * static_cast<float>(i) / 200000.0f);
  // The exponent runs from -126 to 127 and the mantissa stays below 2, so the grid covers all
  // normal magnitudes without reaching infinity.
  for (int i = 0; i <= 200000; ++i) lx.push_back(std::ldexp(1.0f + i / 200001.0f, i % 254 - 126));
  Floats e_base(ex.size()), l_base(lx.size()), e(ex.size()), l(lx.size());
  use(k::available_count() - 1, 1);
  k::exp_nonpositive(ex.data(), e_base.data(), static_cast<Index>(ex.size()));
  k::log_positive(lx.data(), l_base.data(), static_cast<Index>(lx.size()));
  use(GetParam().path, GetParam().threads);
  k::exp_nonpositive(ex.data(), e.data(), static_cast<Index>(ex.size()));
  k::log_positive(lx.data(), l.data(), static_cast<Index>(lx.size()));
  EXPECT_TRUE(same_bits(e, e_base)) << "exp on " << k::active().name << " vs baseline";
  EXPECT_TRUE(same_bits(l, l_base)) << "log on " << k::active().name << " vs baseline";

  double worst_exp = 0.0, worst_log = 0.0;
  for (std::size_t i = 0; i < ex.size(); ++i) {
    const double want = std::exp(static_cast<double>(ex[i]));
    if (std::isnan(ex[i])) {
      EXPECT_TRUE(std::isnan(e[i]));
    } else if (want < std::numeric_limits<float>::min()) {
      EXPECT_EQ(e[i], 0.0f) << "exp(" << ex[i] << ")";
    } else {
      worst_exp = std::max(worst_exp, ulps(e[i], want));
    }
  }
  EXPECT_EQ(e[0], 1.0f) << "exp(0): a row maximum contributes exactly 1";
  for (std::size_t i = 0; i < lx.size(); ++i) {
    const double want = std::log(static_cast<double>(lx[i]));
    // Covers 0 (minus infinity), -1 and NaN (NaN) and infinity. The subnormal 1e-40 is not caught
    // here: its logarithm is finite, about -92.1, so it must meet the one-ulp bound.
    if (!std::isfinite(want)) {
      EXPECT_TRUE(same_bits({l[i]}, {static_cast<float>(want)})) << "log(" << lx[i] << ")";
    } else if (want != 0.0) {
      worst_log = std::max(worst_log, ulps(l[i], want));
    } else {
      // Reached only for an input of 1, where the result must be exactly 0 because an ulp near 0
      // is too small to be a useful measure.
      EXPECT_EQ(l[i], 0.0f);
    }
  }
  EXPECT_LE(worst_exp, 1.0);
  EXPECT_LE(worst_log, 1.0);
}

// The loss of bce_logits from its terms: term k into lane k mod 16, the lanes then in order.
float bce_lane_sum(const Floats& terms) {
  // For example, 20 terms put two into each of lanes 0 to 3 and one into each of the rest. The
  // lanes fix the order of additions, so vectors of different widths can produce the same bits.
  float lane[16] = {};
  for (std::size_t k = 0; k < terms.size(); ++k) lane[k % 16] += terms[k];
  float sum = 0.0f;
  for (float v : lane) sum += v;
  return sum;
}

TEST_P(KernelPaths, BinaryCrossEntropyWithinUlpsOfDoubleAndTheBaselineBitForBit) {
  // Logits over [-120, 120] and the extremes (where e^-|z| is tiny, 0 or NaN), against targets
  // 0, 1 and 1/4 (no rounding in z t): each element's term within 2 ulp of float64 (or, where
  // the exact term is below FLT_MIN, within FLT_MIN of it), its gradient within 2^-23 r; the
  // loss the terms summed in the kernel's lanes, over many blocks of the kernel and a part one.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Floats z = {0.0f,   -0.0f, 1e-30f, -1e-30f, 1e-7f,  -1e-7f, 0.34657359f, -0.34657359f, 87.3f,
              -87.3f, 88.0f, -88.0f, 1e30f,   -1e30f, inf,    -inf,        nan};
  for (int i = 0; i <= 4000; ++i) z.push_back(-120.0f + 240.0f * static_cast<float>(i) / 4000.0f);
  for (int i = 0; i <= 200; ++i) z.push_back(std::ldexp(1.0f, i % 40 - 30) * (i % 2 ? 1 : -1));
  const float targets[] = {0.0f, 1.0f, 0.25f};
  const Index n_z = static_cast<Index>(z.size());
  Floats zz, tt;
  for (float t : targets) {
    zz.insert(zz.end(), z.begin(), z.end());
    tt.insert(tt.end(), n_z, t);
  }
  // Three targets times 4219 logits give 12657 elements, which is 791 rounds of the 16 lanes and
  // one element over.
  const Index count = static_cast<Index>(zz.size());
  const float r = 0.125f;
  Floats g_base(count), g(count), g_one(1);
  use(k::available_count() - 1, 1);
  const float loss_base = k::bce_logits(zz.data(), tt.data(), g_base.data(), count, r);
  use(GetParam().path, GetParam().threads);
  const float loss = k::bce_logits(zz.data(), tt.data(), g.data(), count, r);
  EXPECT_TRUE(same_bits({loss}, {loss_base})) << "on " << k::active().name;
  EXPECT_TRUE(same_bits(g, g_base)) << "on " << k::active().name << " vs baseline";
  EXPECT_TRUE(same_bits({k::bce_logits(zz.data(), tt.data(), nullptr, count, r)}, {loss}))
      << "without the gradient";

  Floats terms(count);
  double worst = 0.0;
  for (Index i = 0; i < count; ++i) {
    // A call with a single element returns just that element's term. Its gradient must equal the
    // one from the long call, so a result may not depend on whether the element fell in a vector
    // body or a tail.
    terms[i] = k::bce_logits(&zz[i], &tt[i], g_one.data(), 1, r);
    EXPECT_TRUE(same_bits(g_one, {g[i]})) << "z " << zz[i];
    const double x = zz[i], t = tt[i];
    // At an infinite logit, the limit: (1 - t) |z| above 0 and t |z| below, 0 for a weight of 0.
    const double weight = x > 0 ? 1.0 - t : t;
    const double want = std::isinf(x)
                            ? (weight == 0.0 ? 0.0 : weight * HUGE_VAL)
                            : std::max(x, 0.0) - x * t + std::log1p(std::exp(-std::fabs(x)));
    const double want_g = (1.0 / (1.0 + std::exp(-x)) - t) * r;
    if (!std::isfinite(want)) {
      EXPECT_TRUE(same_bits({terms[i]}, {static_cast<float>(want)})) << "z " << x << " t " << t;
      continue;
    }
    // Tiny terms are exempt: at z = 100 and t = 1 the exact term is about 4e-44, where an ulp is
    // so small that a result of 0 would count as many ulps off.
    if (std::fabs(terms[i] - want) >= std::numeric_limits<float>::min()) {
      worst = std::max(worst, ulps(terms[i], want));
    }
    EXPECT_NEAR(g[i], want_g, 0x1p-23 * r) << "gradient at z " << x << " t " << t;
  }
  EXPECT_LE(worst, 2.0);
  EXPECT_TRUE(std::isnan(loss));  // a NaN among the logits
  EXPECT_TRUE(same_bits({loss}, {bce_lane_sum(terms)}));
  // The finite logits alone: a finite loss, the same lane sum.
  Floats zf, tf, finite_terms;
  // Dropping elements shifts the later ones to other lanes, so the expected sum is built again
  // from the kept terms and not derived from the full loss.
  for (Index i = 0; i < count; ++i) {
    if (!std::isfinite(zz[i])) continue;
    zf.push_back(zz[i]);
    tf.push_back(tt[i]);
    finite_terms.push_back(terms[i]);
  }
  const float finite_loss =
      k::bce_logits(zf.data(), tf.data(), nullptr, static_cast<Index>(zf.size()), r);
  EXPECT_TRUE(std::isfinite(finite_loss));
  EXPECT_EQ(finite_loss, bce_lane_sum(finite_terms));
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelPaths,
                         ::testing::Values(Setting{0, 1}, Setting{0, 2}, Setting{1, 1},
                                           Setting{1, 2}, Setting{2, 1}, Setting{2, 2}),
                         [](const auto& info) {
                           return "path" + std::to_string(info.param.path) + "_threads" +
                                  std::to_string(info.param.threads);
                         });

TEST(KernelDispatch, LoadTimeChoiceIsTheWidestPathTheProcessorRuns) {
  // Guards against a dispatch that silently stays on the baseline.
  ASSERT_GE(k::available_count(), 1);
  EXPECT_STREQ(k::available(k::available_count() - 1).name, "baseline");
  // Compares addresses, so it holds only while the path chosen at load time is the active one; a
  // test that left another path selected would break it.
  EXPECT_EQ(&k::active(), &k::available(0));
#if defined(__x86_64__)
  __builtin_cpu_init();
  // All five features are required together: a processor with only some of them is expected to
  // fall back to the avx2 path, or to the baseline.
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512cd");
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_STREQ(k::available(0).name, avx512 ? "avx512" : avx2 ? "avx2" : "baseline");
  // The paths add up: 3 with both extensions, 2 with avx2 and fma alone, 1 with neither.
  EXPECT_EQ(k::available_count(), 1 + int(avx512) + int(avx2));
#endif
}

}  // namespace
