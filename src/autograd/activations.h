// The element-wise activations, each defined once, in one list: every consumer (the op, the
// layer, the kernels of every instruction set, the fused replay, the export graph, the bindings,
// the reprs, the pickling, the generic tests) expands LUMARC_ACTIVATIONS or walks `kActivations`.
// Adding an activation is one entry here; a consumer that misses it fails to compile (a switch
// over Activation) or fails the tests that walk the list.
//
// An entry: X(id, Layer, Op, title, onnx, param, param_default, param_doc, from_output,
//              forward, backward, doc, call_doc)
//   id            the enum value and the kernels' name stem
//   Layer, Op     the C++ (and Python) class names of the layer and the op
//   title         the name the docstrings use ("Create a ReLU layer.", "Apply ReLU to ...")
//   onnx          the ONNX operator the export writes
//   param         the name of the one float setting ("alpha", also its ONNX attribute), or ""
//   param_default its default, param_doc its docstring line (both ignored without a setting)
//   from_output   the derivative reads the output y (tanh, sigmoid) rather than the input x
//   forward       y from x (and the setting a); only compiler builtins, no library inline
//   backward      dX from the output gradient g and x, y, a; written as a select where the
//                 derivative is piecewise, so that NaN and infinite gradients stay where a
//                 product by 0 would spread them
//   doc           the layer's class docstring; call_doc that of __call__ (nullptr: none)
#pragma once

#include <cstddef>

// clang-format off
#define LUMARC_ACTIVATIONS(X)                                                                    \
  /* max(x, 0): 0, -0 and NaN pass through; the derivative at 0 is taken as 0. */              \
  X(relu, ReLULayer, ReLUOp, "ReLU", "Relu", "", 0.0f, "", false,                               \
    (x < 0.0f ? 0.0f : x),                                                                      \
    (x > 0.0f ? g : 0.0f),                                                                      \
    "Elementwise rectified linear activation layer.", "Alias for forward.")                     \
  /* x where x > 0, alpha x elsewhere (0 gives 0); the derivative at 0 is taken as alpha. */   \
  X(leaky_relu, LeakyReLULayer, LeakyReLUOp, "leaky ReLU", "LeakyRelu", "alpha", 0.01f,         \
    "Slope applied to negative activations.", false,                                           \
    (x <= 0.0f ? a * x : x),                                                                    \
    (x > 0.0f ? g : a * g),                                                                     \
    "Elementwise leaky rectified linear activation layer.", nullptr)                            \
  /* tanh x, by the C library (within an ulp, +-1 for large |x|); dX = dY (1 - y^2). */        \
  X(tanh, TanhLayer, TanhOp, "tanh", "Tanh", "", 0.0f, "", true,                                \
    (__builtin_tanhf(x)),                                                                       \
    (g * (1.0f - y * y)),                                                                       \
    "Elementwise hyperbolic tangent activation layer.", "Alias for forward.")                   \
  /* 1 / (1 + e^-x): e^-x overflows to inf below x = -88, giving 0, never NaN;                \
     dX = dY y (1 - y). */                                                                      \
  X(sigmoid, SigmoidLayer, SigmoidOp, "sigmoid", "Sigmoid", "", 0.0f, "", true,                 \
    (1.0f / (1.0f + __builtin_expf(-x))),                                                       \
    (g * (y * (1.0f - y))),                                                                     \
    "Elementwise logistic sigmoid activation layer.", "Alias for forward.")
// clang-format on

namespace velkor::autograd {

enum class Activation {
#define LUMARC_X(id, ...) id,
  LUMARC_ACTIVATIONS(LUMARC_X)
#undef LUMARC_X
};

// What the rest of the engine reads about a kind.
struct ActivationInfo {
  Activation kind;
  const char* layer;        // "ReLULayer"
  const char* op;           // "ReLUOp", in error messages
  const char* op_backward;  // "ReLUOp.backward", likewise (made once, not per call)
  const char* title;        // "ReLU", in docstrings
  const char* onnx;         // "Relu"
  const char* param;        // "alpha", or "" without a setting
  float param_default;
  const char* param_doc;
  bool from_output;  // the derivative reads Y, not X
  const char* doc;
  const char* call_doc;
};

inline constexpr ActivationInfo kActivations[] = {
#define LUMARC_X(id, Layer, Op, title, onnx, param, param_default, param_doc, from_output, \
                 forward, backward, doc, call_doc)                                         \
  {Activation::id, #Layer,        #Op,       #Op ".backward", title, onnx,                 \
   param,          param_default, param_doc, from_output,     doc,   call_doc},
    LUMARC_ACTIVATIONS(LUMARC_X)
#undef LUMARC_X
};
inline constexpr std::size_t kActivationCount = sizeof(kActivations) / sizeof(kActivations[0]);

constexpr const ActivationInfo& activation_info(Activation kind) {
  return kActivations[static_cast<std::size_t>(kind)];
}
constexpr bool has_param(Activation kind) { return activation_info(kind).param[0] != '\0'; }

namespace detail {
constexpr bool listed_in_order() {
  for (std::size_t i = 0; i < kActivationCount; ++i) {
    if (static_cast<std::size_t>(kActivations[i].kind) != i) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::listed_in_order(), "kActivations is indexed by Activation");

}  // namespace velkor::autograd
