// Adam: restarting on a new parameter list, and the step. The element update has a portable,
// exactly rounded kernel and an AVX2 one, eight elements at a time, where the processor has it.
#include "core/adam.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/simd.h"

#if defined(LUMARC_AVX2_KERNELS)
#include <immintrin.h>
#endif

namespace velkor::core {

using autograd::Index;
using autograd::Matrix;
using autograd::Tensor;

namespace {

// The portable kernel, also used for the AVX2 kernel's tail. Not an Eigen array expression:
// Eigen's vectorised sqrt is itself an approximation (EIGEN_FAST_MATH) and gives NaN for +inf.
// The compiler will not vectorise std::sqrt, which may set errno, so this runs one element at a
// time; the clone only spares the std::fma library calls.
LUMARC_FMA_CLONES
void update_exact(float* w, float* m, float* v, const float* g, Index n,
                  const AdamStepConstants& k) {
  const float keep1 = 1.0f - k.beta1;
  const float keep2 = 1.0f - k.beta2;
  for (Index i = 0; i < n; ++i) {
    m[i] = std::fma(k.beta1, m[i], keep1 * g[i]);
    v[i] = std::fma(k.beta2, v[i], keep2 * g[i] * g[i]);
    w[i] -= k.step_size * m[i] / (std::sqrt(v[i] * k.c2) + k.epsilon);
  }
}

#if defined(LUMARC_AVX2_KERNELS)
// The square root and the division come from RSQRTPS and RCPPS (about 12 correct bits), each
// refined by one Newton-Raphson step to within a few ulps; the step is then one multiply-add.
LUMARC_TARGET_AVX2_FMA
void update_avx2(float* w, float* m, float* v, const float* g, Index n,
                 const AdamStepConstants& k) {
  const __m256 beta1 = _mm256_set1_ps(k.beta1);
  const __m256 beta2 = _mm256_set1_ps(k.beta2);
  const __m256 keep1 = _mm256_set1_ps(1.0f - k.beta1);
  const __m256 keep2 = _mm256_set1_ps(1.0f - k.beta2);
  const __m256 step_size = _mm256_set1_ps(k.step_size);
  const __m256 c2 = _mm256_set1_ps(k.c2);
  const __m256 epsilon = _mm256_set1_ps(k.epsilon);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 smallest_normal = _mm256_set1_ps(std::numeric_limits<float>::min());
  const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const Index body = n - n % 8;
  for (Index i = 0; i < body; i += 8) {
    const __m256 gi = _mm256_loadu_ps(g + i);
    // The same roundings as update_exact, so the moments agree bit for bit.
    const __m256 mi = _mm256_fmadd_ps(beta1, _mm256_loadu_ps(m + i), _mm256_mul_ps(keep1, gi));
    const __m256 vi = _mm256_fmadd_ps(beta2, _mm256_loadu_ps(v + i),
                                      _mm256_mul_ps(_mm256_mul_ps(keep2, gi), gi));
    _mm256_storeu_ps(m + i, mi);
    _mm256_storeu_ps(v + i, vi);

    const __m256 x = _mm256_mul_ps(vi, c2);
    // RSQRTPS gives infinity for 0 and for subnormals, and 0 * inf would be NaN: zero the
    // estimate there instead, so the root comes out 0. The root of a subnormal is below 1.1e-19,
    // far under half an ulp of epsilon, so dropping it cannot change the sum below.
    const __m256 normal = _mm256_cmp_ps(x, smallest_normal, _CMP_GE_OQ);
    const __m256 r = _mm256_and_ps(_mm256_rsqrt_ps(x), normal);
    // sqrt(x) ~ s = x r; with h = r / 2 the Newton step is s += s (1/2 - s h).
    __m256 s = _mm256_mul_ps(x, r);
    const __m256 h = _mm256_mul_ps(half, r);
    s = _mm256_fmadd_ps(s, _mm256_fnmadd_ps(s, h, half), s);

    const __m256 d = _mm256_add_ps(s, epsilon);
    __m256 q = _mm256_rcp_ps(d);
    q = _mm256_fmadd_ps(q, _mm256_fnmadd_ps(d, q, one), q);  // q += q (1 - d q)
    // An infinite x gives NaN above (RSQRTPS returns 0 and inf * 0 is NaN); m / inf is 0, so
    // the step is 0, or NaN through step_size * m when m is not finite either.
    q = _mm256_andnot_ps(_mm256_cmp_ps(x, infinity, _CMP_EQ_OQ), q);

    const __m256 am = _mm256_mul_ps(step_size, mi);
    _mm256_storeu_ps(w + i, _mm256_fnmadd_ps(am, q, _mm256_loadu_ps(w + i)));
  }
  update_exact(w + body, m + body, v + body, g + body, n - body, k);
}
#endif

std::string number_text(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

bool same_shape(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols();
}

}  // namespace

Adam::Adam(float learning_rate_, float beta1_, float beta2_, float epsilon_)
    : Optimizer(require_finite_setting(learning_rate_, "Adam", "learning_rate")),
      beta1(beta1_), beta2(beta2_), epsilon(epsilon_) {
  // Written so that NaN fails every check.
  const auto decay_rate = [](float beta, const char* name) {
    if (!(beta >= 0.0f && beta < 1.0f)) {
      throw std::invalid_argument(std::string("Adam: ") + name + " must be in [0, 1), got " +
                                  number_text(beta));
    }
  };
  decay_rate(beta1, "beta1");
  decay_rate(beta2, "beta2");
  if (!(epsilon > 0.0f && std::isfinite(epsilon))) {
    throw std::invalid_argument("Adam: epsilon must be a finite number above 0, got " +
                                number_text(epsilon));
  }
}

void Adam::set_parameters(const std::vector<Tensor*>& parameters) {
  // Built aside first so that running out of memory leaves the optimizer as it was.
  std::vector<Matrix> first;
  std::vector<Matrix> second;
  first.reserve(parameters.size());
  second.reserve(parameters.size());
  for (const Tensor* p : parameters) {
    first.push_back(Matrix::Zero(p->data.rows(), p->data.cols()));
    second.push_back(Matrix::Zero(p->data.rows(), p->data.cols()));
  }
  params = parameters;
  first_moments = std::move(first);
  second_moments = std::move(second);
  step_count = 0;
}

void Adam::step() {
  // The moments were sized at set_parameters; Python can since have replaced a parameter's
  // value or gradient with one of another shape, and the passes below would overrun.
  if (first_moments.size() != params.size() || second_moments.size() != params.size()) {
    throw std::runtime_error("Adam.step: " + std::to_string(params.size()) +
                             " parameters but moments for " +
                             std::to_string(first_moments.size()) +
                             "; set_parameters was not called with this list");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Tensor& p = *params[i];
    if (!p.requires_grad || p.data.size() == 0) continue;
    if (!same_shape(first_moments[i], p.data) || !same_shape(second_moments[i], p.data)) {
      throw std::runtime_error("Adam.step: parameter " + std::to_string(i) + " is " +
                               autograd::shape_text(p.data) + " but was " +
                               autograd::shape_text(first_moments[i]) +
                               " at set_parameters");
    }
  }
  require_gradient_shapes("Adam.step");

  ++step_count;
  const double t = step_count;
  const float b1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), t));
  const float b2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), t));
  const float c1 = 1.0f / b1;
  const float c2 = 1.0f / b2;
  const float a = learning_rate.load(std::memory_order_relaxed) * c1;  // the first-moment correction folded into the step size

  const AdamStepConstants k{beta1, beta2, epsilon, a, c2};
  for (std::size_t i = 0; i < params.size(); ++i) {
    Tensor& p = *params[i];
    if (!p.requires_grad || p.data.size() == 0) continue;
    adam_update(p.data.data(), first_moments[i].data(), second_moments[i].data(), p.grad.data(),
                p.data.size(), k);
  }
}

void adam_update(float* w, float* m, float* v, const float* g, Index n,
                 const AdamStepConstants& k, AdamKernel kernel) {
#if defined(LUMARC_AVX2_KERNELS)
  if (kernel == AdamKernel::best && simd::cpu_has_avx2_fma()) {
    update_avx2(w, m, v, g, n, k);
    return;
  }
#else
  (void)kernel;
#endif
  update_exact(w, m, v, g, n, k);
}

}  // namespace velkor::core
