// The NaN and infinity checks: a block-wise scan of the exponent bits, then a second look only
// inside the one block that has a hit.
#include "core/finite_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velkor::core {
namespace {

// A float is NaN or infinite exactly when all its exponent bits are set.
constexpr std::uint32_t kExponent = 0x7f800000u;

// Whether any of the n floats at p is not finite. Integer operations with an OR reduction, so
// the compiler vectorises the loop without reassociating float arithmetic.
bool any_non_finite(const float* p, std::size_t n) {
  std::uint32_t hit = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, p + i, sizeof bits);
    hit |= static_cast<std::uint32_t>((bits & kExponent) == kExponent);
  }
  return hit != 0;
}

}  // namespace

std::optional<NonFinite> find_non_finite(const float* data, autograd::Index rows,
                                         autograd::Index cols) {
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  // Blocks small enough to stay in the L1 cache for the second look, large enough that the
  // per-block branch costs nothing.
  constexpr std::size_t kBlock = 4096;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t count = n - start < kBlock ? n - start : kBlock;
    if (!any_non_finite(data + start, count)) continue;
    for (std::size_t i = start; i < start + count; ++i) {
      if (std::isfinite(data[i])) continue;
      const auto c = static_cast<std::size_t>(cols);
      return NonFinite{static_cast<autograd::Index>(i / c), static_cast<autograd::Index>(i % c),
                       std::isnan(data[i])};
    }
  }
  return std::nullopt;
}

void require_finite_input(const float* data, autograd::Index rows, autograd::Index cols,
                          const std::string& name) {
  const std::optional<NonFinite> bad = find_non_finite(data, rows, cols);
  if (!bad) return;
  throw std::invalid_argument("Input " + name + " contains " + (bad->is_nan ? "NaN" : "infinity") +
                              " (first in row " + std::to_string(bad->row) + ", column " +
                              std::to_string(bad->col) + ").");
}

namespace {

// The shortest text that reads back as `value` ("0.1", "1e+40", "nan", "-inf").
template <class T>
std::string shortest(T value) {
  if (std::isnan(value)) return "nan";
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// The value as given, and as float32 when that differs (1e+40 is inf there, 1e-50 is 0).
[[noreturn]] void refuse_setting(double value, const std::string& who, const char* name,
                                 const char* rule) {
  std::string text = who + ": " + name + " must be " + rule + ", got " + shortest(value);
  const std::string stored = shortest(static_cast<float>(value));
  if (stored != shortest(value)) text += " (" + stored + " in float32)";
  throw std::invalid_argument(text);
}

}  // namespace

float finite_setting(double value, const std::string& who, const char* name) {
  const auto stored = static_cast<float>(value);
  if (!std::isfinite(stored)) refuse_setting(value, who, name, "finite");
  return stored;
}

float positive_setting(double value, const std::string& who, const char* name) {
  const auto stored = static_cast<float>(value);
  // Written so that NaN fails.
  if (!(stored > 0.0f && std::isfinite(stored))) {
    refuse_setting(value, who, name, "a finite number above 0");
  }
  return stored;
}

float unit_interval_setting(double value, const std::string& who, const char* name) {
  const auto stored = static_cast<float>(value);
  if (!(stored >= 0.0f && stored < 1.0f)) refuse_setting(value, who, name, "in [0, 1)");
  return stored;
}

}  // namespace velkor::core
