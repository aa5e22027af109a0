// Checks that refuse NaN and infinity where the engine would otherwise take them without a word:
// a scan of a row-major float32 buffer (a loader's data), and the rules of the numeric settings
// (a learning rate, a penalty, a slope, a tolerance).
#pragma once

#include <optional>
#include <string>

#include "autograd/tensor.h"

namespace velkor::core {

// Where a buffer first holds a value that is not finite, in row-major order.
struct NonFinite {
  autograd::Index row;
  autograd::Index col;
  bool is_nan;  // else an infinity
};

// The first NaN or infinity of the rows x cols row-major buffer at `data`, or none. One pass
// over the data, vectorisable.
std::optional<NonFinite> find_non_finite(const float* data, autograd::Index rows,
                                         autograd::Index cols);

// Throws std::invalid_argument("Input NAME contains NaN (first in row R, column C).", or
// "infinity") when the buffer holds a value that is not finite.
void require_finite_input(const float* data, autograd::Index rows, autograd::Index cols,
                          const std::string& name);

// The rules of the numeric settings. Each takes the value as given (a double, so that a value
// beyond float32's range is shown as given) and returns it as the engine stores it, or throws
// std::invalid_argument("WHO: NAME must be ..., got VALUE"). A setting's constructor, its setter
// and unpickling all apply its rule through the same call.
//
// Finite (a learning rate, the L2 strength, a slope, a tolerance).
float finite_setting(double value, const std::string& who, const char* name);
// Finite and above 0 (Adam's epsilon).
float positive_setting(double value, const std::string& who, const char* name);
// In [0, 1) (Adam's decay rates).
float unit_interval_setting(double value, const std::string& who, const char* name);

}  // namespace velkor::core
