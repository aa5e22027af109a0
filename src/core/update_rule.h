// What an update rule is made of (see core/rules/): its settings, its per-step constants and
// its element steps. The Optimizer class, the kernels of every instruction set, their threaded
// dispatch and the Python class are generated from a rule (core/rule_optimizer.h,
// kernels/body.inc, bindings/bind_optimizers.cpp); a rule names none of them.
//
// A rule is a struct with:
//   name, doc, init_doc          the class name ("SGD") and its docstrings
//   default_learning_rate        the constructor's default
//   settings()                   its settings after the learning rate, as Setting entries, in
//                                constructor order; each is a const member of the rule
//   Rule(who, settings...)       applies every setting's rule ("WHO: NAME must be ...")
//   Constants, constants(rate, step)  what one step reads, computed once per step (step >= 1)
//   Variants                     std::tuple of element steps, each a struct with `states` (the
//                                state matrices it keeps per parameter) and a LUMARC_ELEMENT
//                                function step(k, g, w, state...) updating one element
//   variant()                    which of them the settings choose, fixed at construction
//   state_names                  the names of the state matrices, as many as the most a
//                                variant keeps
#pragma once

#include <cstddef>

namespace velkor::core {

// One setting of a rule: keyword-only in Python, read-only afterwards (the rule's state was
// made with it), pickled after the learning rate in this order.
template <class Rule, class T>
struct Setting {
  const char* name;
  const T Rule::* member;
  T default_value;
  const char* doc;
};

// The most state matrices per parameter and element steps per rule the kernel tables hold.
inline constexpr int kMaxRuleStates = 2;
inline constexpr std::size_t kMaxRuleVariants = 4;

}  // namespace velkor::core

// An element step. It is compiled into every instruction set's kernels (kernels/body.inc), so it
// must be inlined there: an out-of-line copy built for a wider instruction set could be the one
// the linker keeps for the baseline path too. For the same reason it calls compiler builtins
// only (__builtin_fmaf, __builtin_sqrtf), never an inline library function such as std::fma.
#define LUMARC_ELEMENT __attribute__((always_inline)) static inline void
