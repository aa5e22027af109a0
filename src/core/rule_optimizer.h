// The Optimizer class of an update rule (core/rules/): its settings' checks at construction, its
// state count, its per-step constants and its element step on the kernels of the instruction set
// in use, split over threads. SGD and Adam, and any rule added to core/rules/list.h, are this
// template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "autograd/tensor.h"
#include "core/optimizer.h"
#include "core/rules/list.h"
#include "kernels/kernels.h"

namespace velkor::core {

namespace rules {

// The state matrices element step `variant` of Rule keeps per parameter.
template <class Rule, std::size_t... V>
constexpr int states_of(int variant, std::index_sequence<V...>) {
  int states = -1;
  ((states = static_cast<int>(V) == variant
                 ? std::tuple_element_t<V, typename Rule::Variants>::states
                 : states),
   ...);
  return states;
}
template <class Rule>
constexpr int states_of(int variant) {
  return states_of<Rule>(variant,
                         std::make_index_sequence<std::tuple_size_v<typename Rule::Variants>>{});
}

// Element step `variant` of Rule over n contiguous elements: value w, the step's state arrays
// (states_of(variant) of them) and gradient g; all but g are updated in place, on the active
// instruction set's kernels and split over threads where large. Allocates nothing.
template <class Rule>
void apply(int variant, float* w, float* const* state, const float* g, autograd::Index n,
           const typename Rule::Constants& k) {
  static_assert(index_of<Rule>() >= 0, "the rule is not listed in core/rules/list.h");
  kernels::update(index_of<Rule>(), variant, states_of<Rule>(variant), w, state, g, n, &k);
}

}  // namespace rules

template <class Rule>
class RuleOptimizer : public Optimizer, public Rule {
 public:
  // Throws std::invalid_argument for a learning rate that is NaN or infinite and for a setting
  // its rule refuses; `who` starts the message. Settings left out take their defaults.
  template <class... Given>
  RuleOptimizer(const std::string& who, double learning_rate, Given... settings)
      : Optimizer(checked_learning_rate(learning_rate, who), 0, Rule::name),
        Rule(with_defaults(who, settings...)),
        variant_(Rule::variant()) {
    const int states = rules::states_of<Rule>(variant_);
    if (states < 0) {  // the kernel table has no such entry
      throw std::logic_error(std::string(Rule::name) + ": element step " +
                             std::to_string(variant_) + " is not among its Variants");
    }
    set_state_count(states);
  }
  template <class... Given>
  explicit RuleOptimizer(double learning_rate = Rule::default_learning_rate, Given... settings)
      : RuleOptimizer(std::string(Rule::name), learning_rate, settings...) {}

  const char* state_name(int s) const override { return Rule::state_names[s]; }

  // Parameter i's state matrix s (for Adam: 0 the first moment, 1 the second).
  const autograd::Matrix& state_of(std::size_t i, int s) const {
    return state[i * static_cast<std::size_t>(state_count()) + static_cast<std::size_t>(s)];
  }

 protected:
  void begin_step() override {
    constants_ = Rule::constants(learning_rate.load(std::memory_order_relaxed), step_count);
  }
  void update(autograd::Tensor& p, autograd::Matrix* state_matrices) override {
    float* s[kMaxRuleStates] = {};
    for (int i = 0; i < state_count(); ++i) s[i] = state_matrices[i].data();
    rules::apply<Rule>(variant_, p.data.data(), s, p.grad.data(), p.data.size(), constants_);
  }

 private:
  template <class... Given>
  static Rule with_defaults(const std::string& who, Given... given) {
    constexpr std::size_t count = std::tuple_size_v<decltype(Rule::settings())>;
    static_assert(sizeof...(Given) <= count, "more settings than the rule has");
    return with_defaults(who, std::make_tuple(given...),
                         std::make_index_sequence<count - sizeof...(Given)>{});
  }
  template <class Tuple, std::size_t... R>
  static Rule with_defaults(const std::string& who, const Tuple& given, std::index_sequence<R...>) {
    constexpr std::size_t first_default = std::tuple_size_v<Tuple>;
    return std::apply(
        [&](auto... g) {
          return Rule(who, g..., std::get<first_default + R>(Rule::settings()).default_value...);
        },
        given);
  }

  const int variant_;
  typename Rule::Constants constants_{};  // this step's, from begin_step
};

#define LUMARC_X(Name) using Name = RuleOptimizer<rules::Name>;
LUMARC_UPDATE_RULES(LUMARC_X)
#undef LUMARC_X

}  // namespace velkor::core
