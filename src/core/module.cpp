// Module: children, parameter collection, inference and the weight-file entry points.
#include "core/module.h"

#include <stdexcept>

#include "core/weight_file.h"

namespace velkor::core {

std::vector<autograd::Tensor*> Module::parameters() {
  std::vector<autograd::Tensor*> out;
  out.reserve(2 * children.size());
  for (const auto& child : children) {
    for (autograd::Tensor* p : child->parameters()) out.push_back(p);
  }
  return out;
}

bool Module::contains(const Layer* layer) const {
  for (const auto& child : children) {
    if (child.get() == layer) return true;
    if (auto* sub = dynamic_cast<const Module*>(child.get()); sub && sub->contains(layer)) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<Layer> Module::add_module(std::shared_ptr<Layer> layer) {
  if (!layer) throw std::invalid_argument("add_module: layer is None");
  auto* sub = dynamic_cast<const Module*>(layer.get());
  if (layer.get() == this || (sub && sub->contains(this))) {
    throw std::invalid_argument("add_module: the layer contains this module; a module cannot "
                                "be its own descendant");
  }
  children.push_back(layer);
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
