#pragma once
// Joins a Test's script and the TestModules it reaches into one plain
// script for an engine without a module loader.
//
// Every module becomes an immediately invoked function whose frozen export
// object is bound to `__td_mod_<n>`; modules come before their importers;
// import statements become `const` declarations reading those objects. Each
// rewrite keeps the line count of what it replaces, so a line of the linked
// script maps back to its file through the segment table.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"
#include "td-spec/js_module/error.hpp"
#include "td-spec/js_module/scan.hpp"
#include "td-spec/objects/test.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::spec {

template <class T>
using LinkResult = td::Result<T, std::vector<TestModuleError>>;

struct ModuleRequest {
  std::string name;
  bool from_script =
      false;  // named by an import or re-export statement (else a Test's `imports` entry)
  std::uint32_t line = 0;  // the statement's line when from_script

  friend bool operator==(const ModuleRequest&, const ModuleRequest&) = default;
};

// Exported name to the JavaScript expression that yields it in the linked
// script; names in byte order.
using ExportMap = std::map<std::string, std::string, std::less<>>;

struct LinkedModule {
  ModuleOrigin origin;
  ModuleScan scan;
  std::string source;
  ExportMap exports;
};

struct ModuleGraph {
  std::vector<LinkedModule> modules;                      // link order: dependencies first
  std::map<std::string, std::size_t, std::less<>> index;  // name to position n (`__td_mod_<n>`)
};

struct SourceEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string text;

  friend bool operator==(const SourceEdit&, const SourceEdit&) = default;
};

// Lines first_line .. first_line + line_count - 1 of the linked script are
// lines 1 .. line_count of the segment's own source.
struct ScriptSegment {
  std::optional<ModuleOrigin> origin;  // absent: the Test's script
  std::uint32_t first_line = 1;
  std::uint32_t line_count = 0;

  friend bool operator==(const ScriptSegment&, const ScriptSegment&) = default;
};

struct LinkedScript {
  std::string script;
  std::vector<ScriptSegment> segments;    // in script order
  std::vector<std::string> module_names;  // link order; a linked TestModule's own name last
};

// The scans of one tree's TestModules, each made once. A module's scan
// depends only on its text and origin, which one tree fixes, so a cache
// serves the links of one tree only. Scans are kept by origin (name and
// path), so modules that share a name keep scans of their own.
class ModuleScanCache {
 public:
  using Scan = td::Result<ModuleScan, std::vector<TestModuleError>>;
  const Scan& scan(const ModuleOrigin& origin, std::string_view source);

 private:
  std::map<std::pair<std::string, std::string>, Scan> scans_;
};

// What the checks of one tree need of each TestModule, worked out once
// however many modules reach it: whether its graph resolves (no module
// missing, no scan failing, no cycle) and then its export map. Without it a
// chain of n modules is walked and mapped below each of them again. The
// maps hold the exported names with empty expressions: they serve checks,
// never a script. Serves one tree only, like its scan cache.
class FinishedModuleCache {
 public:
  FinishedModuleCache(const SpecTree& tree, ModuleScanCache& scans) : tree_(tree), scans_(scans) {}

  struct Finished {
    bool resolves = false;
    ExportMap exports;  // empty unless it resolves
    // Its file and text in the tree, and the errors of its own bindings
    // (empty unless it resolves).
    std::string path;
    std::string_view source;
    std::vector<TestModuleError> own_errors;
  };
  // Nothing when the tree holds no TestModule of that name.
  const Finished* find(std::string_view name);

  ModuleScanCache& scans() { return scans_; }

 private:
  void finish_from(const std::string& root);

  const SpecTree& tree_;
  ModuleScanCache& scans_;
  std::map<std::string, std::optional<Finished>, std::less<>> done_;
};

// The errors of a TestModule's own bindings once its graph resolves: imports
// of names its modules do not export and names it exports twice (none when
// it does not scan: its scan reports that). These are the errors of
// module_graph_binding_errors that carry the module's origin, with every
// module of the tree finished once.
std::vector<TestModuleError> module_own_binding_errors(FinishedModuleCache& finished,
                                                       std::string_view name, std::string_view path,
                                                       std::string_view source);

// The Test's script with every TestModule it imports or lists in `imports`.
LinkResult<LinkedScript> link_test_script(const SpecTree& tree, const Test& test);

// One TestModule (its text given by the caller) with its dependencies from
// the tree, so that it can be checked on its own.
LinkResult<LinkedScript> link_module_graph_bindings(const SpecTree& tree, std::string_view name,
                                                    std::string_view path, std::string_view source);

// The errors link_module_graph_bindings gives, without writing the script;
// `scans` (optional) holds the scans of the tree's modules.
std::vector<TestModuleError> module_graph_binding_errors(const SpecTree& tree,
                                                         std::string_view name,
                                                         std::string_view path,
                                                         std::string_view source,
                                                         ModuleScanCache* scans = nullptr);

// Whether a Test needs linking: it lists modules, imports one, or its script
// does not scan (so that it may).
bool test_script_uses_modules(const Test& test);

// The valid module names a TestModule source imports or re-exports; empty
// when it does not scan.
std::set<std::string, std::less<>> test_module_dependencies(std::string_view source,
                                                            std::string_view name,
                                                            std::string_view path);

// The building blocks.

// Walks the requests and everything they reach, then checks imports and
// builds export maps in link order. `requester` is the origin that
// Missing errors of the requests carry.
LinkResult<ModuleGraph> resolve_test_module_graph(const SpecTree& tree,
                                                  const std::optional<ModuleOrigin>& requester,
                                                  std::span<const ModuleRequest> requests,
                                                  ModuleScanCache* scans = nullptr);

// The modules of the import statements, then of the re-exports, each once.
std::vector<ModuleRequest> module_dependency_list(const ModuleScan& scan);

// What a Test asks for: the modules of its script's import statements, then
// its `imports` entries, each once; a Specifier error for an entry that is
// no TestModule name.
LinkResult<std::vector<ModuleRequest>> test_script_module_requests(const ModuleScan& scan,
                                                                   const Test& test);

// A MissingExport error for every binding of the import statements that
// names no export of its module in the graph.
std::vector<TestModuleError> check_module_imports(const ModuleGraph& graph,
                                                  std::span<const ImportStatement> imports,
                                                  const std::optional<ModuleOrigin>& origin);

// Sets `name`; a name already present is replaced and reported as a
// DuplicateExport.
void add_module_export(ExportMap& exports, std::vector<TestModuleError>& errors,
                       const std::optional<ModuleOrigin>& origin, std::string_view name,
                       std::string expression, std::uint32_t line);

// `const d = __td_mod_2.default, { a, b: c } = __td_mod_2;`, or a comment
// for an import without bindings.
std::string import_replacement_text(const ImportStatement& statement, std::string_view binding);

std::vector<SourceEdit> script_import_edits(
    std::span<const ImportStatement> imports,
    const std::map<std::string, std::size_t, std::less<>>& index);

struct WrappedModule {
  std::string text;
  std::uint32_t body_line_count = 0;
};
WrappedModule wrap_test_module(const LinkedModule& module, std::size_t position,
                               const std::map<std::string, std::size_t, std::less<>>& index);

// Applies edits in start order, dropping any that overlaps one applied
// before, and pads each replacement with the newlines of the range it
// replaces so that later lines keep their numbers.
std::string apply_line_preserving_edits(std::string_view text, std::vector<SourceEdit> edits);

// Newlines, plus one for a last line without its newline.
std::uint32_t script_line_count(std::string_view text);

}  // namespace td::spec
