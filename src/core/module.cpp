// Module: children, parameter collection, inference and the weight-file entry points.
#include "core/module.h"

#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/weight_file.h"

namespace velkor::core {

Module::~Module() {
  std::vector<std::shared_ptr<Layer>> pending = std::move(children);
  while (!pending.empty()) {
    std::shared_ptr<Layer> layer = std::move(pending.back());
    pending.pop_back();
    // Only a child this module owned alone dies here; its own children are taken over first,
    // so its destructor finds none and does not recurse.
    if (layer.use_count() == 1) {
      if (auto* sub = dynamic_cast<Module*>(layer.get())) {
        for (auto& child : sub->children) pending.push_back(std::move(child));
        sub->children.clear();
      }
    }
  }
}

std::vector<autograd::Tensor*> Module::parameters() {
  std::vector<autograd::Tensor*> out;
  out.reserve(2 * children.size());
  // Depth-first, children in order: a stack of (module, next child to visit).
  std::vector<std::pair<const Module*, std::size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto& [module, next] = stack.back();
    if (next == module->children.size()) {
      stack.pop_back();
      continue;
    }
    Layer* child = module->children[next++].get();
    if (const auto* sub = dynamic_cast<const Module*>(child)) {
      stack.emplace_back(sub, 0);  // invalidates `module` and `next`; the loop re-reads them
    } else {
      for (autograd::Tensor* p : child->parameters()) out.push_back(p);
    }
  }
  return out;
}

bool Module::contains(const Layer* layer) const {
  std::vector<const Module*> pending{this};
  std::unordered_set<const Module*> seen{this};  // a layer shared by many parents: once
  while (!pending.empty()) {
    const Module* module = pending.back();
    pending.pop_back();
    if (module == layer) return true;
    for (const auto& child : module->children) {
      if (child.get() == layer) return true;
      const auto* sub = dynamic_cast<const Module*>(child.get());
      if (sub && seen.insert(sub).second) pending.push_back(sub);
    }
  }
  return false;
}

std::shared_ptr<Layer> Module::add_module(std::shared_ptr<Layer> layer) {
  if (!layer) throw std::invalid_argument("add_module: layer is None");
  auto* sub = dynamic_cast<Module*>(layer.get());
  // Adding `layer` closes a cycle only if this module is already inside it, which needs this
  // module to have a parent: building a deep model bottom-up stays linear.
  if (layer.get() == this || (sub && has_parent_ && sub->contains(this))) {
    throw std::invalid_argument(
        "add_module: the layer contains this module; a module cannot "
        "be its own descendant");
  }
  children.push_back(layer);
  if (sub) sub->has_parent_ = true;
  return layer;
}

autograd::Matrix Module::predict(const Eigen::Ref<const autograd::Matrix>& x) {
  // Shared so that a Python forward may keep the tape it is given beyond this call.
  auto tape = std::make_shared<autograd::Tape>(false);
  autograd::Tensor* input = tape->alloc_tensor(x.rows(), x.cols(), false);
  input->data = x;
  autograd::Tensor* output = forward(*tape, *input);
  return output->data;
}

void Module::save_weights(const std::string& path) { write_weight_file(path, parameters()); }

void Module::load_weights(const std::string& path) { read_weight_file(path, parameters()); }

}  // namespace velkor::core
