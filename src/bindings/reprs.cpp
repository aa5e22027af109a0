// The representations a person reads at a notebook: a layer, a model's tree of children and a
// loader. Short by design: shapes and counts, never parameter values.
#include "bindings/reprs.h"

#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "bindings/type_name.h"
#include "core/module.h"

namespace py = pybind11;
using velkor::core::Layer;
using velkor::core::Module;

namespace lumarc::bindings {
namespace {

// Modules nested deeper than this are shown as "Name(...)" with their parameter count.
constexpr int kMaxDepth = 8;

// Elements of the distinct parameter tensors (a layer added twice counts once).
long long parameter_count(Layer& layer) {
  std::unordered_set<const velkor::autograd::Tensor*> seen;
  long long n = 0;
  for (const velkor::autograd::Tensor* p : layer.parameters()) {
    if (seen.insert(p).second) n += static_cast<long long>(p->data.size());
  }
  return n;
}

std::string count_text(long long n) {
  return std::to_string(n) + (n == 1 ? " parameter" : " parameters");
}

// The attribute names under which a Python model holds its children: `name`, or `name[i]` for
// a list or tuple attribute. Children held nowhere are shown by their position.
std::unordered_map<PyObject*, std::string> child_names(py::handle obj) {
  std::unordered_map<PyObject*, std::string> names;
  if (!py::hasattr(obj, "__dict__")) return names;
  py::dict attributes = obj.attr("__dict__");
  for (auto item : attributes) {
    const std::string name = py::str(item.first);
    if (py::isinstance<Layer>(item.second)) {
      names.emplace(item.second.ptr(), name);
    } else if (py::isinstance<py::list>(item.second) || py::isinstance<py::tuple>(item.second)) {
      std::size_t i = 0;
      for (py::handle element : item.second) {
        if (py::isinstance<Layer>(element)) {
          names.emplace(element.ptr(), name + "[" + std::to_string(i) + "]");
        }
        ++i;
      }
    }
  }
  return names;
}

void write_layer(std::string& out, py::handle obj, int depth) {
  Layer& layer = obj.cast<Layer&>();
  const std::string name = type_name(obj);
  auto* module = dynamic_cast<Module*>(&layer);
  if (!module || module->children.empty()) {
    out += name + "(" + layer.settings_text() + ")";
    return;
  }
  if (depth >= kMaxDepth) {
    out += name + "(...)";
    return;
  }
  const auto names = child_names(obj);
  const std::string indent(2 * static_cast<std::size_t>(depth + 1), ' ');
  out += name + "(\n";
  for (std::size_t i = 0; i < module->children.size(); ++i) {
    py::object child = py::cast(module->children[i]);
    const auto found = names.find(child.ptr());
    out += indent + "(" + (found != names.end() ? found->second : std::to_string(i)) + "): ";
    write_layer(out, child, depth + 1);
    const long long n = parameter_count(*module->children[i]);
    if (n > 0) out += "  # " + count_text(n);
    out += "\n";
  }
  out += std::string(2 * static_cast<std::size_t>(depth), ' ') + ")";
}

}  // namespace

std::string layer_repr(py::handle self) {
  std::string out;
  write_layer(out, self, 0);
  if (auto* module = dynamic_cast<Module*>(&self.cast<Layer&>())) {
    out += "  # " + count_text(parameter_count(*module));
  }
  return out;
}

std::uint64_t batches_per_epoch(const velkor::core::DataLoader& loader) {
  const auto rows = static_cast<std::uint64_t>(loader.rows());
  const std::uint64_t size = loader.batch_size;
  return loader.drop_last ? rows / size : (rows + size - 1) / size;
}

std::string loader_repr(const velkor::core::DataLoader& loader) {
  return "DataLoader(rows=" + std::to_string(loader.rows()) +
         ", columns=" + std::to_string(loader.feature_cols()) +
         ", target_columns=" + std::to_string(loader.target_cols()) +
         ", batch_size=" + std::to_string(loader.batch_size) +
         ", batches_per_epoch=" + std::to_string(batches_per_epoch(loader)) +
         ", shuffle=" + (loader.shuffle ? "True" : "False") +
         ", drop_last=" + (loader.drop_last ? "True" : "False") + ")";
}

}  // namespace lumarc::bindings
