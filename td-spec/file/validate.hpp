#pragma once
// Validation of a whole spec tree: the rules that span several objects
// (references between objects, owners, objects that claim the same thing,
// the import graph of test modules).
//
// Every rule family takes a TreeRuleContext: the tree, the tenant's team
// names, the list the findings go to, the claim tables that live for one
// call, and per-kind lists of the tree's objects built once per call so
// that rules over names and patterns never rescan the whole tree.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "td-core/selector.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-spec/check/diagnostics.hpp"
#include "td-spec/js_module/link.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::spec {

using TeamNames = std::set<std::string, std::less<>>;

// A key claimed by one file at a time, walking the tree in path order: a
// later claim reports the path that held the key and then takes it over.
template <class Key>
class ClaimTable {
 public:
  // Makes `path` the holder of `key`; the path that held it before, if any.
  std::optional<std::string_view> claim(Key key, std::string_view path) {
    auto [it, inserted] = holders_.try_emplace(std::move(key), path);
    if (inserted) return std::nullopt;
    std::string_view previous = it->second;
    it->second = path;
    return previous;
  }

 private:
  std::map<Key, std::string_view, std::less<>> holders_;
};

// What one validation call carries around. Paths handed to emit and to the
// claim tables must outlive the call (the tree's own paths do).
class TreeRuleContext {
 public:
  // `known_teams`: nullptr when owners are not checked.
  TreeRuleContext(const SpecTree& tree, const TeamNames* known_teams, Diagnostics& out);

  const SpecTree& tree;
  const TeamNames* known_teams;
  Diagnostics& out;

  // The claim tables: agent kind of a RolloutPolicy; label key of a
  // Placement; (selector text, precedence, agent kind, instance) of a Layer;
  // (connector, route name or host) of a Workload; (layer, source) of a
  // Pipeline input.
  ClaimTable<core::AgentKind> rollout_kinds;
  ClaimTable<std::string> placement_labels;
  ClaimTable<std::tuple<std::string, std::int64_t, core::AgentKind, std::string>> precedence;
  ClaimTable<std::pair<std::string, std::string>> workload_routes;
  ClaimTable<std::pair<std::string, std::string>> published_sources;

  // Usage objects seen so far, by the text of their selector, in path order.
  std::map<std::string, std::vector<std::string_view>, std::less<>> usage_selectors;

  // The module graph of each list of modules that Tests ask for, resolved
  // once per call (absent: it does not resolve). Tests sharing a library
  // would otherwise scan and link all of it again each.
  std::map<std::vector<std::string>, std::optional<ModuleGraph>> test_module_graphs;
  // The scans of the tree's TestModules, each made once per call.
  ModuleScanCache module_scans;
  // Whether each TestModule's graph resolves, and its export map, each
  // worked out once per call.
  FinishedModuleCache finished_modules{tree, module_scans};

  // The scan of the script of `test` (the object of `file`), made once per
  // call: the test rules and the module rules both read it.
  const ModuleScanCache::Scan& test_script_scan(const SpecObjectFile& file, const Test& test);

  // Every object of `kind` in path order, repeated names included.
  const std::vector<const SpecObjectFile*>& objects_of(core::SpecKind kind) const {
    return by_kind_[static_cast<std::size_t>(kind)];
  }

  // Appends a finding at level "spec" on `file` (a repository path), with an
  // optional key path and line. Severity is "error", except for the rules
  // whose findings are warnings (see is_warning_code).
  void emit(std::string_view file, std::string_view code, std::string message,
            std::optional<std::string_view> key_path = std::nullopt,
            std::optional<std::uint32_t> line = std::nullopt);

 private:
  std::array<std::vector<const SpecObjectFile*>, core::enum_count<core::SpecKind>()> by_kind_;
  std::map<std::string_view, ModuleScanCache::Scan, std::less<>> test_script_scans_;
};

// The message of a tree rule's `spec.unknown_secret` finding about `name`.
std::string unknown_secret_message(std::string_view name);

// The codes of the tree rules that warn rather than refuse.
bool is_warning_code(std::string_view code);

// True when some requirement of the selector (matchLabels pairs and
// matchExpressions alike) has the key "os", whatever it asks of it.
bool selector_mentions_os(const core::Selector& selector);

// Checks every rule that spans objects of `tree`. Findings come in rule
// order, never sorted: duplicate objects, then object by object in path
// order (owner first, then the rules of its kind), then test-module import
// cycles. Owners are checked only when `known_teams` is given.
Diagnostics validate_spec_tree(const SpecTree& tree, const TeamNames* known_teams);

}  // namespace td::spec
