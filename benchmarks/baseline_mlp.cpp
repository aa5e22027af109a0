// The benchmark's baseline: the same MLP (ReLU hidden layers, softmax cross-entropy, plain SGD)
// written by hand with Eigen and OpenBLAS, no framework. Built as a small shared library that
// benchmarks/bench_mlp.py loads with ctypes; it is not part of the engine.
#include <Eigen/Core>
#include <algorithm>
#include <vector>

namespace {

using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Row = Eigen::RowVectorXf;
using ConstMap = Eigen::Map<const Mat>;

struct Mlp {
  std::vector<Mat> w, gw;   // layer l: in x out
  std::vector<Row> b, gb;   // layer l: 1 x out
  std::vector<Mat> a, h;    // pre-activations; h[l] is the input of layer l + 1
  std::vector<Mat> ga, gh;  // gradients of a[l] and of h[l]
  Eigen::VectorXf row_max, row_sum;
  float lr;

  // One SGD step on rows x[0..n) with one-hot targets t; returns the loss before the update.
  float step(const float* xp, const float* tp, int n) {
    const int layers = static_cast<int>(w.size());
    const ConstMap x(xp, n, w[0].rows());
    const ConstMap t(tp, n, w.back().cols());
    for (int l = 0; l < layers; ++l) {
      if (l == 0)
        a[l].noalias() = x * w[l];
      else
        a[l].noalias() = h[l - 1] * w[l];
      a[l].rowwise() += b[l];
      if (l + 1 < layers) h[l] = a[l].cwiseMax(0.0f);
    }
    // Softmax cross-entropy on the logits a[last]; g becomes its gradient.
    Mat& z = a.back();
    Mat& g = ga.back();
    row_max = z.rowwise().maxCoeff();
    z.colwise() -= row_max;
    g = z.array().exp();
    row_sum = g.rowwise().sum();
    const float loss = -((z.array().colwise() - row_sum.array().log()) * t.array()).sum() / n;
    g = (g.array().colwise() / row_sum.array() - t.array()) * (1.0f / n);
    for (int l = layers - 1; l >= 0; --l) {
      if (l == 0)
        gw[l].noalias() = x.transpose() * ga[l];
      else
        gw[l].noalias() = h[l - 1].transpose() * ga[l];
      gb[l] = ga[l].colwise().sum();
      if (l > 0) {
        gh[l - 1].noalias() = ga[l] * w[l].transpose();
        ga[l - 1] = (a[l - 1].array() > 0.0f).select(gh[l - 1].array(), 0.0f);
      }
      w[l] -= lr * gw[l];
      b[l] -= lr * gb[l];
    }
    return loss;
  }
};

}  // namespace

extern "C" {

// sizes: layer widths (count of them: depth + 1); weights and biases in layer order, row-major.
void* baseline_create(const int* sizes, int depth, const float* const* params, int batch,
                      float lr) {
  auto* m = new Mlp;
  m->lr = lr;
  for (int l = 0; l < depth; ++l) {
    m->w.push_back(ConstMap(params[2 * l], sizes[l], sizes[l + 1]));
    m->b.push_back(Eigen::Map<const Row>(params[2 * l + 1], sizes[l + 1]));
    m->gw.emplace_back(sizes[l], sizes[l + 1]);
    m->gb.emplace_back(sizes[l + 1]);
    m->a.emplace_back(batch, sizes[l + 1]);
    m->h.emplace_back(batch, sizes[l + 1]);
    m->ga.emplace_back(batch, sizes[l + 1]);
    m->gh.emplace_back(batch, sizes[l + 1]);
  }
  return m;
}

void baseline_destroy(void* m) { delete static_cast<Mlp*>(m); }

float baseline_step(void* m, const float* x, const float* t, int n) {
  return static_cast<Mlp*>(m)->step(x, t, n);
}

// One epoch over rows consecutive rows in batches; returns the summed batch losses.
float baseline_epoch(void* m, const float* x, const float* t, int rows, int batch) {
  Mlp& mlp = *static_cast<Mlp*>(m);
  const Eigen::Index in = mlp.w.front().rows(), out = mlp.w.back().cols();
  float total = 0.0f;
  for (int s = 0; s < rows; s += batch) {
    total += mlp.step(x + s * in, t + s * out, std::min(batch, rows - s));
  }
  return total;
}

// Copies layer l's weight (which = 0) or bias (which = 1) into out.
void baseline_get(void* m, int l, int which, float* out) {
  Mlp& mlp = *static_cast<Mlp*>(m);
  if (which == 0) {
    Eigen::Map<Mat>(out, mlp.w[l].rows(), mlp.w[l].cols()) = mlp.w[l];
  } else {
    Eigen::Map<Row>(out, mlp.b[l].size()) = mlp.b[l];
  }
}

}  // extern "C"
