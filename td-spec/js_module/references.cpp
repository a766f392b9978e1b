/*
 * Collects the modules a Test uses and finds circular imports among a spec's TestModules.
 * find_test_module_cycles first builds a graph from module name to dependencies, then starts a
 * depth-first search at each name that has no mark yet. The searches share marks, cycles and keys,
 * so a module finished in one search is not walked again in a later one. An import that leads to a
 * module still on the current path closes a cycle.
 */
#include "td-spec/js_module/references.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "td-core/types/names.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-spec/js_module/link.hpp"
#include "td-spec/js_module/scan.hpp"

namespace td::spec {

std::set<std::string, std::less<>> test_module_references(const Test& test) {
  std::set<std::string, std::less<>> names;
  for (const std::string& entry : test.imports) {
    if (core::is_valid_object_name(core::SpecKind::TestModule, entry)) names.insert(entry);
  }
  // Exports are not allowed here, so one `export` in the script makes the scan fail, and then just
  // the names from `imports` remain.
  if (auto scan = scan_test_module_source(test.script, std::nullopt, false)) {
    names.insert(scan->modules.begin(), scan->modules.end());
  }
  return names;
}

void visit_module_for_cycles(const std::string& name, const ModuleDependencyGraph& graph,
                             CycleVisitMarks& marks, std::vector<std::string>& path,
                             std::vector<ModuleCycle>& cycles,
                             std::unordered_set<std::string>& cycle_keys) {
  // Iterative, with the same order as the recursive search: a frame per
  // module on the path and the index of its next dependency.
  struct Frame {
    ModuleDependencyGraph::const_iterator module;
    std::size_t next = 0;
  };
  auto root = graph.find(name);
  if (root == graph.end() || marks.contains(name)) return;
  std::vector<Frame> frames;
  // The Visiting mark and a place on `path` go together, here and at each descent below. The
  // search in `path` for the start of a cycle relies on that.
  marks[name] = CycleVisit::Visiting;
  path.push_back(name);
  frames.push_back(Frame{root, 0});
  while (!frames.empty()) {
    Frame& top = frames.back();
    const ModuleDependencies& module = top.module->second;
    if (top.next == module.dependencies.size()) {
      marks[top.module->first] = CycleVisit::Done;
      path.pop_back();
      frames.pop_back();
      continue;
    }
    // The index moves on before any descent, so the frame later resumes at its next dependency.
    // `top` must not be used after the push_back below, which can move the frames.
    const std::string& dependency = module.dependencies[top.next++];
    auto mark = marks.find(dependency);
    if (mark == marks.end()) {
      auto next = graph.find(dependency);
      if (next == graph.end()) continue;  // a missing module is reported elsewhere
      marks[dependency] = CycleVisit::Visiting;
      path.push_back(dependency);
      frames.push_back(Frame{next, 0});
      continue;
    }
    // Once the limit is reached the walk still goes on and sets marks, but adds no cycle.
    if (mark->second == CycleVisit::Done || cycles.size() >= kMaxReportedCycles) continue;
    // With a, b, c on the path and c importing b, the cycle is b, c, b, filed under the spec file
    // of c.
    auto first = std::find(path.begin(), path.end(), dependency);
    ModuleCycle cycle{module.path, std::vector<std::string>(first, path.end())};
    cycle.path.push_back(dependency);
    std::string key = fmt::format("{}:{}", module.path, fmt::join(cycle.path, "->"));
    if (cycle_keys.insert(std::move(key)).second) cycles.push_back(std::move(cycle));
  }
}

std::vector<ModuleCycle> find_test_module_cycles(const SpecTree& tree) {
  ModuleDependencyGraph graph;
  for (const auto& [path, file] : tree.objects) {
    if (!file) continue;
    const auto* module = std::get_if<TestModule>(&file->object.spec);
    if (module == nullptr) continue;
    const std::string& name = file->object.metadata.name;
    if (graph.contains(name)) continue;  // a duplicate name: the first file in path order counts
    auto dependencies = test_module_dependencies(module->script, name, path);
    graph.emplace(name, ModuleDependencies{path, std::vector<std::string>(dependencies.begin(),
                                                                          dependencies.end())});
  }
  CycleVisitMarks marks;
  std::vector<std::string> path;
  std::vector<ModuleCycle> cycles;
  std::unordered_set<std::string> keys;
  for (const auto& [name, module] : graph) {
    // A visit leaves `path` empty, so one vector serves all roots.
    if (!marks.contains(name)) visit_module_for_cycles(name, graph, marks, path, cycles, keys);
  }
  return cycles;
}

}  // namespace td::spec
