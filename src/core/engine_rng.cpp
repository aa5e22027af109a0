// Engine random generator: creation, seeding, the unbiased integer draw and the shuffle.
#include "core/engine_rng.h"

#include <cmath>
#include <utility>

namespace velkor::core {

std::mt19937& engine_rng() {
  // A function-local static is created once, safely under concurrent first use; if reading
  // the random device throws, the next call tries again.
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}

std::mutex& engine_rng_mutex() {
  static std::mutex mutex;
  return mutex;
}

void set_seed(std::uint32_t seed) {
  std::mt19937& gen = engine_rng();  // first use (reading the random device) outside the lock
  std::lock_guard<std::mutex> lock(engine_rng_mutex());
  gen.seed(seed);
}

std::uint32_t uniform_below(std::mt19937& gen, std::uint64_t n) {
  constexpr std::uint64_t kRange = std::uint64_t{1} << 32;
  if (n == kRange) return static_cast<std::uint32_t>(gen());
  // Below 2^32 every operand fits 32 bits, and 32-bit divisions are the faster ones (a
  // shuffle makes two or three per pair of rows).
  const auto m = static_cast<std::uint32_t>(n);
  const std::uint32_t scaling = 0xFFFFFFFFu / m;
  const std::uint64_t limit = n * scaling;
  std::uint32_t x;
  do {
    x = static_cast<std::uint32_t>(gen());
  } while (x >= limit);
  return x / scaling;
}

void shuffle(std::vector<int>& a, std::mt19937& gen) {
  const std::uint64_t n = a.size();
  if (n < 2) return;
  if (n * n >= (std::uint64_t{1} << 32)) {
    for (std::uint64_t i = 1; i < n; ++i) std::swap(a[i], a[uniform_below(gen, i + 1)]);
    return;
  }
  std::uint64_t i = 1;
  if (n % 2 == 0) {
    std::swap(a[1], a[uniform_below(gen, 2)]);
    i = 2;
  }
  // One draw over (i+1)(i+2) values places both position i and position i+1.
  for (; i < n; i += 2) {
    const std::uint32_t x = uniform_below(gen, (i + 1) * (i + 2));
    const auto d = static_cast<std::uint32_t>(i + 2);  // n * n < 2^32: both fit 32 bits
    std::swap(a[i], a[x / d]);
    std::swap(a[i + 1], a[x % d]);
  }
}

float unit_float(std::mt19937& gen) {
  const float f = static_cast<float>(gen());  // round to nearest
  if (f >= 4294967296.0f) return 0.99999994f;
  return f * 2.3283064365386963e-10f;  // 2^-32
}

}  // namespace velkor::core
