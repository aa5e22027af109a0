// Module: the composite layer. Holds child layers, collects their parameters, runs inference
// and persists parameters. Its forward pass is written in Python (see the PyModule trampoline).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/layer.h"

namespace velkor::core {

class Module : public Layer {
 public:
  std::vector<std::shared_ptr<Layer>> children;  // only ever appended to

  Module() = default;
  // Releases the children level by level, not recursively: a chain of modules nested any
  // number of levels deep is torn down without exhausting the stack.
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // All children's parameters in add_module order; a layer added twice appears twice. Walks
  // the tree without recursion, so any depth of nesting is fine.
  std::vector<autograd::Tensor*> parameters() override;

  // Appends `layer` and returns it. Refuses a null layer and one that contains this module
  // (directly or through its own children): parameter collection would never end.
  std::shared_ptr<Layer> add_module(std::shared_ptr<Layer> layer);

  // Inference on a non-recording tape of its own; returns a copy of the output.
  autograd::Matrix predict(const Eigen::Ref<const autograd::Matrix>& x);

  void save_weights(const std::string& path);
  void load_weights(const std::string& path);

 private:
  // Whether `layer` is this module or one of its descendants.
  bool contains(const Layer* layer) const;
  // Set once this module is some module's child; until then no module can contain it.
  bool has_parent_ = false;
};

}  // namespace velkor::core
