// The update rules, one entry each: the Optimizer classes (core/rule_optimizer.h), the kernel
// tables of every instruction set (kernels/body.inc) and the Python classes, registered in this
// order (bindings/bind_optimizers.cpp), are expanded from this list. A rule is one header in
// this folder; adding it is its include and its entry here.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "core/rules/adam.h"
#include "core/rules/sgd.h"
#include "core/update_rule.h"

#define LUMARC_UPDATE_RULES(X) \
  X(SGD)                       \
  X(Adam)

namespace velkor::core::rules {

#define LUMARC_X(Name) +1
inline constexpr std::size_t kRuleCount = 0 LUMARC_UPDATE_RULES(LUMARC_X);
#undef LUMARC_X

// A rule's position in the list, -1 for a rule that is not listed.
template <class Rule>
constexpr int index_of() {
  int i = 0, found = -1;
#define LUMARC_X(Name)                       \
  if (std::is_same_v<Rule, Name>) found = i; \
  ++i;
  LUMARC_UPDATE_RULES(LUMARC_X)
#undef LUMARC_X
  return found;
}

// What the kernel tables can hold.
template <class Rule, std::size_t... V>
constexpr bool fits(std::index_sequence<V...>) {
  return ((std::tuple_element_t<V, typename Rule::Variants>::states <= kMaxRuleStates) && ...);
}
#define LUMARC_X(Name)                                                                     \
  static_assert(std::tuple_size_v<Name::Variants> >= 1 &&                                  \
                    std::tuple_size_v<Name::Variants> <= kMaxRuleVariants,                 \
                #Name ": between 1 and kMaxRuleVariants element steps");                   \
  static_assert(fits<Name>(std::make_index_sequence<std::tuple_size_v<Name::Variants>>{}), \
                #Name ": an element step keeps more than kMaxRuleStates state matrices");
LUMARC_UPDATE_RULES(LUMARC_X)
#undef LUMARC_X

}  // namespace velkor::core::rules
