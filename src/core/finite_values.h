// Checks that refuse NaN and infinity where the engine would otherwise take them without a word:
// a scan of a row-major float32 buffer (a loader's data) and a check of one setting (a learning
// rate, a penalty, a slope).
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

// Returns `value`, or throws std::invalid_argument("WHO: WHAT must be finite, got nan") when it
// is NaN or infinite.
float require_finite_setting(float value, const char* who, const char* what);

}  // namespace velkor::core
