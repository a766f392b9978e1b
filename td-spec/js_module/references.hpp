#pragma once
// Questions about the test modules of a whole spec, answered without
// linking: which TestModules a Test uses, and which TestModules import each
// other in a circle.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "td-spec/objects/test.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::spec {

// The valid names of the Test's `imports` and the modules its script
// imports (nothing from a script that does not scan); sorted, unique.
std::set<std::string, std::less<>> test_module_references(const Test& test);

// One import cycle between TestModules.
struct ModuleCycle {
  std::string file;               // spec file of the module whose import closes the cycle
  std::vector<std::string> path;  // from the first module of the cycle, ending with it again

  friend bool operator==(const ModuleCycle&, const ModuleCycle&) = default;
};

// Every import cycle of the tree's TestModules, each once per file, in the
// order found (modules and their dependencies taken in name order).
std::vector<ModuleCycle> find_test_module_cycles(const SpecTree& tree);

// The search's state, for one call of find_test_module_cycles.
struct ModuleDependencies {
  std::string path;                       // the module's spec file
  std::vector<std::string> dependencies;  // ascending byte order, unique
};
using ModuleDependencyGraph = std::map<std::string, ModuleDependencies, std::less<>>;
enum class CycleVisit { Visiting, Done };
using CycleVisitMarks = std::unordered_map<std::string, CycleVisit>;

// Visits `name` and everything it reaches that has no mark yet, adding the
// cycles found whose key ("file:a->b->a") is new.
void visit_module_for_cycles(const std::string& name, const ModuleDependencyGraph& graph,
                             CycleVisitMarks& marks, std::vector<std::string>& path,
                             std::vector<ModuleCycle>& cycles,
                             std::unordered_set<std::string>& cycle_keys);

}  // namespace td::spec
