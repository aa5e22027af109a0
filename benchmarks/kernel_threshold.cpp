// How long the element kernels take on one thread and split over all OpenMP threads, by size:
// where the two cross is the threshold in src/kernels/kernels.cpp. Built by
// `cmake --build build --target kernel_threshold`; prints figures only.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/rule_optimizer.h"
#include "kernels/kernels.h"

namespace k = velkor::kernels;
namespace rules = velkor::core::rules;

// Times seven rounds of 200 calls and keeps the lowest per-call mean, so a round slowed by cold
// caches or other load drops out as long as one round runs undisturbed.
template <class F>
double best_us(const F& f) {
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const int reps = 200;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count() / reps);
  }
  return best;
}

int main() {
  std::printf("# kernel time (us) on 1 thread and on %d threads ('x' = speed-up)\n",
              omp_get_max_threads());
  std::printf("%9s  %22s  %22s  %22s\n", "elements", "sgd", "adam", "add_bias");
  // Sizes double from 4096 to 2097152, all multiples of 256, so rows * cols equals n exactly (16
  // rows at the smallest).
  for (k::Index n = 1 << 12; n <= 1 << 21; n *= 2) {
    const k::Index cols = 256, rows = n / cols;
    std::vector<float> a(n, 0.5f), b(n, -0.25f), c(n, 1.0f), bias(cols, 0.1f);
    auto sgd = [&] { rules::apply<rules::SGD>(0, a.data(), nullptr, b.data(), n, {1e-3f, 0.0f}); };
    std::vector<float> m(n, 0.0f), v(n, 0.0f);
    float* moments[] = {m.data(), v.data()};
    const rules::Adam::Constants constants{0.9f, 0.999f, 0.1f, 0.001f, 1e-8f, 1e-3f, 1.0f};
    // Steps the same a that sgd updates, with m and v carried from call to call; its times fill
    // the adam column.
    auto relu = [&] { rules::apply<rules::Adam>(0, a.data(), moments, b.data(), n, constants); };
    auto add = [&] { k::add_bias(a.data(), bias.data(), c.data(), rows, cols); };
    double t[3][2];
    for (int threads = 0; threads < 2; ++threads) {
      // Pass 0 sets a threshold no size here reaches, keeping the kernels on one thread; pass 1
      // sets 0, so every size is split.
      k::set_parallel_threshold(threads ? 0 : std::numeric_limits<k::Index>::max());
      t[0][threads] = best_us(sgd);
      t[1][threads] = best_us(relu);
      t[2][threads] = best_us(add);
    }
    std::printf("%9td", n);
    // A ratio below 1 means splitting costs more than it gains: 2 us against 4 us prints 0.50x.
    for (auto& r : t) std::printf("  %7.1f %7.1f %5.2fx", r[0], r[1], r[0] / r[1]);
    std::printf("\n");
  }
}
