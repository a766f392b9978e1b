/*
 * Links JavaScript test modules into one script in steps: scan the source, walk the requests depth
 * first, check bindings and build export maps, then write wrapped text. The walk emits a module
 * after its dependencies, and that order decides both the `__td_mod_<n>` numbers and the moment an
 * export map may be read. Walk errors stop the work before any map is built, while binding errors
 * are gathered over the whole graph. The edits preserve line counts so that the segment table can
 * be computed by counting newlines. FinishedModuleCache reaches the same checks by another route:
 * it keeps one result per module name and writes no script, sharing the check and map templates
 * through a lookup callable.
 */
#include "td-spec/js_module/link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "td-core/types/names.hpp"
#include "td-core/types/spec_kind.hpp"

namespace td::spec {
namespace {

using Errors = std::vector<TestModuleError>;
using Index = std::map<std::string, std::size_t, std::less<>>;

// A double-quoted JavaScript string literal on one line.
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The wrapper's declaration and the expressions that read it both take the name from here, so they
// agree as long as they use the same position: the module's index in ModuleGraph::modules.
std::string module_binding(std::size_t position) { return fmt::format("__td_mod_{}", position); }

std::size_t count_newlines(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

// A null result covers two cases: no object of that name, or an object whose spec does not hold a
// TestModule. `*file` is left untouched in the first case, so callers read it after a non-null
// result.
const TestModule* find_test_module(const SpecTree& tree, std::string_view name,
                                   const SpecObjectFile** file) {
  const SpecObjectFile* found = find_spec_object_body(tree, core::SpecKind::TestModule, name);
  if (found == nullptr) return nullptr;
  *file = found;
  return std::get_if<TestModule>(&found->object.spec);
}

// The scan of a module from `scans`, or made into `own` when there is no
// cache.
const ModuleScanCache::Scan& scan_module(ModuleScanCache* scans,
                                         std::optional<ModuleScanCache::Scan>& own,
                                         const ModuleOrigin& origin, std::string_view source) {
  // The result refers either into the cache or into `own`, so `own` must live as long as the
  // reference is used. Callers also test `own` afterwards to learn whether they may move the scan
  // out.
  if (scans != nullptr) return scans->scan(origin, source);
  return own.emplace(scan_test_module_source(source, origin, true));
}

// Depth-first walk over the module graph: the current path is an explicit
// stack, so a long chain of imports cannot exhaust the call stack.
class GraphWalk {
 public:
  GraphWalk(const SpecTree& tree, ModuleScanCache* scans) : tree_(tree), scans_(scans) {}

  // Walks one request to the end, so `frames_`, `path_` and `on_path_` are empty again on return.
  // `state_`, `cache_` and `post_order_` persist between calls: a module that two requests reach
  // is walked once and keeps its first place in the order.
  void visit(const ModuleRequest& request, const std::optional<ModuleOrigin>& requester) {
    enter(request, requester);
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.next < top.dependencies.size()) {
        // `enter` may push a frame and so move `top`: copy the request; the
        // origin lives in the cache, whose elements stay in place.
        const ModuleRequest dependency = top.dependencies[top.next++];
        const std::optional<ModuleOrigin>& origin = cache_.at(top.name).origin_opt;
        enter(dependency, origin);
        continue;
      }
      // The name is moved out before the pop destroys its frame. The module then leaves the
      // current path and is marked Done, so a later request for it is a shared dependency and not
      // a cycle. Adding it to `post_order_` here, after its dependencies have finished, is what
      // puts dependencies first.
      std::string name = std::move(top.name);
      frames_.pop_back();
      on_path_.erase(name);
      path_.pop_back();
      state_[name] = State::Done;
      post_order_.push_back(std::move(name));
    }
  }

  Errors& errors() { return errors_; }

  // The finished modules in link order.
  ModuleGraph take_graph() {
    ModuleGraph graph;
    graph.modules.reserve(post_order_.size());
    for (const std::string& name : post_order_) {
      auto entry = cache_.find(name);
      if (entry == cache_.end()) continue;  // cannot happen: finished modules are cached
      // The size before the push is the position the module is about to get, so `index` and
      // `modules` stay in step; the two lines cannot be swapped.
      graph.index.emplace(name, graph.modules.size());
      graph.modules.push_back(std::move(entry->second.module));
    }
    return graph;
  }

 private:
  // Failed: the module's source does not scan; its errors are reported once.
  enum class State { Visiting, Done, Failed };

  // `next` is the position in `dependencies` of the request to enter next. Keeping it in the frame
  // lets the loop resume a module after a dependency's whole subtree has been walked.
  struct Frame {
    std::string name;
    std::vector<ModuleRequest> dependencies;
    std::size_t next = 0;
  };

  // `origin_opt` repeats the module's origin as an optional, so that `visit` can pass a reference
  // to it as the requester of each dependency.
  struct Cached {
    LinkedModule module;
    std::optional<ModuleOrigin> origin_opt;
  };

  // Pushes a frame if the module is new and scans; otherwise it records what is wrong, if
  // anything, and returns with the stack unchanged. A missing module gets no state, so each
  // request for it yields its own Missing error with its own requester.
  void enter(const ModuleRequest& request, const std::optional<ModuleOrigin>& requester) {
    const std::string& name = request.name;
    if (auto state = state_.find(name); state != state_.end()) {
      // A module still being visited is on the current path, so this request closes a cycle. Done
      // and Failed modules need nothing more. Past the limit, further cycles are dropped without a
      // report, but the errors already stored still make the walk fail.
      if (state->second == State::Visiting && cycles_reported_ < kMaxReportedCycles) {
        ++cycles_reported_;
        TestModuleError::Cycle cycle;
        // The cycle runs from the first visit of `name` to the end of the path, then back to
        // `name`. With the path a, b, c and c asking for b, `on_path_` gives 1 and the report
        // reads b, c, b; a merely leads there and is left out.
        cycle.path.assign(path_.begin() + static_cast<std::ptrdiff_t>(on_path_.at(name)),
                          path_.end());
        cycle.path.push_back(name);
        errors_.push_back(TestModuleError{std::move(cycle)});
      }
      return;
    }
    const SpecObjectFile* file = nullptr;
    const TestModule* module = find_test_module(tree_, name, &file);
    if (module == nullptr) {
      // The line is given for requests made by a statement; an entry of a Test's `imports` has
      // none.
      errors_.push_back(TestModuleError{TestModuleError::Missing{
          name, requester,
          request.from_script ? std::optional<std::uint32_t>(request.line) : std::nullopt}});
      return;
    }
    ModuleOrigin origin{name, file->path};
    std::optional<ModuleOrigin> origin_opt = origin;
    std::optional<ModuleScanCache::Scan> own;
    const ModuleScanCache::Scan& scan = scan_module(scans_, own, origin, module->script);
    if (!scan) {
      errors_.insert(errors_.end(), scan.error().begin(), scan.error().end());
      state_[name] = State::Failed;
      return;
    }
    // The list must be made before the next line, which may move the scan's contents away. A scan
    // in `own` belongs to this call and can be moved; one from the shared cache is copied, because
    // later links read it again.
    std::vector<ModuleRequest> dependencies = module_dependency_list(*scan);
    ModuleScan kept = own ? std::move(**own) : *scan;
    cache_.insert_or_assign(
        name, Cached{LinkedModule{std::move(origin), std::move(kept), module->script, {}},
                     std::move(origin_opt)});
    state_[name] = State::Visiting;
    // The size before the push is the position `name` takes in `path_`, which the cycle report
    // relies on.
    on_path_[name] = path_.size();
    path_.push_back(name);
    frames_.push_back(Frame{name, std::move(dependencies), 0});
  }

  // Held by reference, as the scan cache is by pointer: both must outlive the walk.
  const SpecTree& tree_;
  ModuleScanCache* scans_;
  std::unordered_map<std::string, State> state_;
  std::unordered_map<std::string, Cached> cache_;
  std::vector<std::string> path_;                         // the current import path
  std::unordered_map<std::string, std::size_t> on_path_;  // name to its position in path_
  std::vector<Frame> frames_;
  std::vector<std::string> post_order_;
  std::size_t cycles_reported_ = 0;
  Errors errors_;
};

// `position` may be null when the caller needs just the map. A module whose turn in finish_modules
// has not come yet shows an empty map here, so reading in link order is the caller's duty.
const ExportMap* exports_of(const ModuleGraph& graph, std::string_view name,
                            std::size_t* position) {
  auto found = graph.index.find(name);
  if (found == graph.index.end() || found->second >= graph.modules.size()) return nullptr;
  if (position != nullptr) *position = found->second;
  return &graph.modules[found->second].exports;
}

// The export maps of a module's dependencies: `lookup(name, binding)` gives
// the map of module `name` (nullptr: not there) and, when `binding` is not
// null, sets it to the expression that names that module's export object.
// A graph's lookup names modules by link position.
auto graph_lookup(const ModuleGraph& graph) {
  // Captures the graph by reference, so the lookup must not outlive it. `binding` is left as it
  // was when the module is not found.
  return [&graph](std::string_view name, std::string* binding) -> const ExportMap* {
    std::size_t position = 0;
    const ExportMap* exports = exports_of(graph, name, &position);
    if (exports != nullptr && binding != nullptr) *binding = module_binding(position);
    return exports;
  };
}

// Every binding of the import statements must name an export of its module.
template <class Lookup>
void check_imports_with(const Lookup& lookup, std::span<const ImportStatement> imports,
                        const std::optional<ModuleOrigin>& origin, Errors& errors) {
  for (const ImportStatement& statement : imports) {
    const ExportMap* exports = lookup(statement.specifier, nullptr);
    if (exports == nullptr) continue;  // cannot happen once the graph resolved
    for (const ImportBinding& binding : statement.bindings) {
      // A default import needs the export "default" and a named one its imported name: `import { a
      // as b }` looks for a, not b. A namespace import takes the whole object and needs no name. A
      // statement without bindings passes with nothing to check, once its module is there.
      std::string_view needed;
      if (binding.kind == ImportBinding::Kind::Default) needed = "default";
      if (binding.kind == ImportBinding::Kind::Named) needed = binding.imported;
      if (binding.kind == ImportBinding::Kind::Namespace || exports->contains(needed)) continue;
      errors.push_back(TestModuleError{TestModuleError::MissingExport{
          statement.specifier, std::string(needed), origin, statement.line}});
    }
  }
}

void check_imports(const ModuleGraph& graph, std::span<const ImportStatement> imports,
                   const std::optional<ModuleOrigin>& origin, Errors& errors) {
  check_imports_with(graph_lookup(graph), imports, origin, errors);
}

// An export of the module named by `binding`; none without a binding (maps
// that serve checks only).
std::string expression_in(const std::string& binding, std::string_view name) {
  // For binding `__td_mod_2` and name a the result is `__td_mod_2["a"]`. The bracket form with a
  // quoted string also takes names that are not identifiers.
  if (binding.empty()) return {};
  return fmt::format("{}[{}]", binding, js_string(name));
}

// Maps each exported name to an expression valid inside the module's own wrapper: a local name for
// its own exports, a read from another module's object for re-exports. It needs the finished maps
// of the modules it re-exports from. Errors do not stop it, so one pass reports all duplicates and
// missing names it meets.
template <class Lookup>
ExportMap build_export_map_with(const Lookup& lookup, const ModuleScan& scan,
                                const std::optional<ModuleOrigin>& origin, Errors& errors) {
  ExportMap exports;
  std::string binding;
  for (const ExportStatement& statement : scan.exports) {
    const std::uint32_t line = statement.line;
    auto add = [&](std::string_view name, std::string expression) {
      add_module_export(exports, errors, origin, name, std::move(expression), line);
    };
    if (const auto* declaration = std::get_if<export_form::Declaration>(&statement.form)) {
      for (const std::string& name : declaration->names) add(name, name);
    } else if (const auto* named = std::get_if<export_form::DefaultDeclaration>(&statement.form)) {
      add("default", named->name);
    } else if (std::holds_alternative<export_form::DefaultExpression>(statement.form)) {
      // The wrapper replaces the start of a default expression with a `const` of this same name,
      // so the two spellings must change together.
      add("default", "__td_default");
    } else if (const auto* list = std::get_if<export_form::List>(&statement.form)) {
      for (const ExportEntry& entry : list->entries) add(entry.exported, entry.local);
    } else if (const auto* list_from = std::get_if<export_form::ListFrom>(&statement.form)) {
      const ExportMap* source = lookup(list_from->module, &binding);
      if (source == nullptr) continue;
      // Here `local` is a name in the source module, not in this one. For `export { a as b } from
      // "m"` with m at position 2, b maps to `__td_mod_2["a"]`. If m has no export a, the error
      // names m and a, and b is left out of the map.
      for (const ExportEntry& entry : list_from->entries) {
        if (source->contains(entry.local)) {
          add(entry.exported, expression_in(binding, entry.local));
        } else {
          errors.push_back(TestModuleError{
              TestModuleError::MissingExport{list_from->module, entry.local, origin, line}});
        }
      }
    } else if (const auto* space = std::get_if<export_form::NamespaceFrom>(&statement.form)) {
      if (lookup(space->module, &binding) == nullptr) continue;
      // The namespace is the export object itself, so the binding is used without a member access.
      add(space->name, binding);
    } else if (const auto* all = std::get_if<export_form::AllFrom>(&statement.form)) {
      const ExportMap* source = lookup(all->module, &binding);
      if (source == nullptr) continue;
      for (const auto& [name, expression] : *source) {
        // As in JavaScript, `export *` does not pass on the default export. The other names go
        // through `add` like any export, so a name that two star exports share, or that the module
        // also exports itself, is reported as a duplicate.
        if (name == "default") continue;
        add(name, expression_in(binding, name));
      }
    }
  }
  return exports;
}

ExportMap build_export_map(const ModuleGraph& graph, const ModuleScan& scan,
                           const std::optional<ModuleOrigin>& origin, Errors& errors) {
  return build_export_map_with(graph_lookup(graph), scan, origin, errors);
}

// Import checks and export maps, one module at a time in link order, so
// that every dependency's map is complete before its importers need it.
void finish_modules(ModuleGraph& graph, Errors& errors) {
  for (LinkedModule& module : graph.modules) {
    // The checks take an optional origin because a Test's script has none; a module's is wrapped
    // here once for both calls.
    std::optional<ModuleOrigin> origin = module.origin;
    check_imports(graph, module.scan.imports, origin, errors);
    module.exports = build_export_map(graph, module.scan, origin, errors);
  }
}

// Walk and finish; errors of both phases are collected.
ModuleGraph walk_graph(const SpecTree& tree, const std::optional<ModuleOrigin>& requester,
                       std::span<const ModuleRequest> requests, Errors& errors, bool& walk_failed,
                       ModuleScanCache* scans = nullptr) {
  GraphWalk walk(tree, scans);
  for (const ModuleRequest& request : requests) walk.visit(request, requester);
  // A failed walk returns an empty graph, since maps built over missing modules or cycles would be
  // meaningless. `walk_failed` lets a caller tell this from a graph that is complete but has
  // binding errors: `errors` is filled in both cases.
  if (!walk.errors().empty()) {
    errors = std::move(walk.errors());
    walk_failed = true;
    return {};
  }
  walk_failed = false;
  ModuleGraph graph = walk.take_graph();
  finish_modules(graph, errors);
  return graph;
}

// Appends every module of the graph wrapped; `line` is the linked script's
// line at which the next text starts.
void append_modules(const ModuleGraph& graph, LinkedScript& linked, std::size_t& line) {
  for (std::size_t n = 0; n < graph.modules.size(); ++n) {
    const LinkedModule& module = graph.modules[n];
    WrappedModule wrapped = wrap_test_module(module, n, graph.index);
    linked.segments.push_back(ScriptSegment{module.origin, static_cast<std::uint32_t>(line + 3),
                                            wrapped.body_line_count});
    linked.module_names.push_back(module.origin.name);
    line += count_newlines(wrapped.text);
    linked.script += wrapped.text;
  }
}

}  // namespace

// "a\nb" and "a\n" give 2 and 1; an empty text gives 0.
std::uint32_t script_line_count(std::string_view text) {
  std::size_t lines = count_newlines(text);
  if (!text.empty() && text.back() != '\n') ++lines;
  return static_cast<std::uint32_t>(lines);
}

std::vector<ModuleRequest> module_dependency_list(const ModuleScan& scan) {
  std::vector<ModuleRequest> requests;
  // The views point into the strings of `scan`, which outlives the set. The first statement naming
  // a module wins, so its line is the one a Missing error shows.
  std::unordered_set<std::string_view> seen;
  auto request = [&](const std::string& name, std::uint32_t line) {
    if (seen.insert(name).second) requests.push_back(ModuleRequest{name, true, line});
  };
  // All imports come before all re-exports, even where the source mixes them. The walk follows
  // this order, so it also affects the numbers modules get.
  for (const ImportStatement& statement : scan.imports)
    request(statement.specifier, statement.line);
  for (const ExportStatement& statement : scan.exports) {
    if (const auto* list_from = std::get_if<export_form::ListFrom>(&statement.form)) {
      request(list_from->module, statement.line);
    } else if (const auto* space = std::get_if<export_form::NamespaceFrom>(&statement.form)) {
      request(space->module, statement.line);
    } else if (const auto* all = std::get_if<export_form::AllFrom>(&statement.form)) {
      request(all->module, statement.line);
    }
  }
  return requests;
}

void add_module_export(ExportMap& exports, std::vector<TestModuleError>& errors,
                       const std::optional<ModuleOrigin>& origin, std::string_view name,
                       std::string expression, std::uint32_t line) {
  auto found = exports.find(name);
  if (found == exports.end()) {
    exports.emplace(std::string(name), std::move(expression));
    return;
  }
  // The later expression wins. The name stays in the map, so importers that need it do not get a
  // MissingExport on top of this error.
  found->second = std::move(expression);
  errors.push_back(
      TestModuleError{TestModuleError::DuplicateExport{std::string(name), origin, line}});
}

const ModuleScanCache::Scan& ModuleScanCache::scan(const ModuleOrigin& origin,
                                                   std::string_view source) {
  // The text is not part of the key: a second call with the same name and path returns the first
  // scan without reading `source`. Callers must therefore pair an origin with one text for the
  // cache's lifetime. Failed scans are kept as well.
  auto key = std::make_pair(origin.name, origin.path);
  auto found = scans_.find(key);
  if (found == scans_.end()) {
    found = scans_.emplace(std::move(key), scan_test_module_source(source, origin, true)).first;
  }
  // Elements of a std::map stay in place when others are added, so callers may hold this
  // reference, or pointers into it, across later scans.
  return found->second;
}

LinkResult<ModuleGraph> resolve_test_module_graph(const SpecTree& tree,
                                                  const std::optional<ModuleOrigin>& requester,
                                                  std::span<const ModuleRequest> requests,
                                                  ModuleScanCache* scans) {
  Errors errors;
  bool walk_failed = false;
  ModuleGraph graph = walk_graph(tree, requester, requests, errors, walk_failed, scans);
  // An error from either phase fails the call, so the caller never sees a graph whose imports or
  // exports are in doubt.
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return graph;
}

// Default and namespace bindings become declarators of their own, while named ones are gathered
// into one destructuring pattern placed last. A default import d with `{ a, b as c }` from
// `__td_mod_2` gives `const d = __td_mod_2.default, { a, b: c } = __td_mod_2;`.
std::string import_replacement_text(const ImportStatement& statement, std::string_view binding) {
  // A `const` needs at least one declarator, so an import made for its effects alone leaves a
  // comment. The module still runs, because its wrapper is in the script whether or not anything
  // is bound.
  if (statement.bindings.empty())
    return fmt::format("/* import {} */", js_string(statement.specifier));
  std::vector<std::string> declarators;
  std::vector<std::string> entries;
  for (const ImportBinding& b : statement.bindings) {
    switch (b.kind) {
      case ImportBinding::Kind::Default:
        declarators.push_back(fmt::format("{} = {}.default", b.local, binding));
        break;
      case ImportBinding::Kind::Namespace:
        declarators.push_back(fmt::format("{} = {}", b.local, binding));
        break;
      case ImportBinding::Kind::Named:
        entries.push_back(b.imported == b.local ? b.local
                                                : fmt::format("{}: {}", b.imported, b.local));
        break;
    }
  }
  if (!entries.empty())
    declarators.push_back(fmt::format("{{ {} }} = {}", fmt::join(entries, ", "), binding));
  return fmt::format("const {};", fmt::join(declarators, ", "));
}

std::vector<SourceEdit> script_import_edits(std::span<const ImportStatement> imports,
                                            const Index& index) {
  std::vector<SourceEdit> edits;
  edits.reserve(imports.size());
  for (const ImportStatement& statement : imports) {
    auto found = index.find(statement.specifier);
    if (found == index.end()) continue;  // cannot happen once the graph resolved
    edits.push_back(SourceEdit{statement.start, statement.end,
                               import_replacement_text(statement, module_binding(found->second))});
  }
  return edits;
}

std::string apply_line_preserving_edits(std::string_view text, std::vector<SourceEdit> edits) {
  // The order must follow the text because the loop copies forward from `cursor`. Edits may arrive
  // unsorted: wrap_test_module lists the imports first and then the exports.
  std::ranges::stable_sort(edits, {}, &SourceEdit::start);
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (SourceEdit& edit : edits) {
    // Skips an edit that starts inside text already replaced, has its end before its start, or
    // runs past the text; the `substr` arithmetic below depends on these bounds.
    if (edit.start < cursor || edit.end < edit.start || edit.end > text.size()) continue;
    out.append(text.substr(cursor, edit.start - cursor));
    std::size_t replaced = count_newlines(text.substr(edit.start, edit.end - edit.start));
    std::size_t kept = count_newlines(edit.text);
    out += edit.text;
    // An import spread over three lines holds two newlines; its one-line replacement holds none,
    // so two are added after it. Padding can add lines but not remove them, so a replacement must
    // not hold more newlines than its range.
    if (replaced > kept) out.append(replaced - kept, '\n');
    cursor = edit.end;
  }
  out.append(text.substr(cursor));
  return out;
}

// Turns a module into a function called at once, so its top-level names stay private to it. The
// export map must be complete, since it becomes the returned object. `index` must cover the
// modules it imports, and `position` must be the number its importers use.
WrappedModule wrap_test_module(const LinkedModule& module, std::size_t position,
                               const Index& index) {
  std::vector<SourceEdit> edits = script_import_edits(module.scan.imports, index);
  for (const ExportStatement& statement : module.scan.exports) {
    // Other export forms lose the range of the statement and leave nothing in its place, as the
    // returned object does their work. For a default expression, the range becomes the start of a
    // declaration whose value is the text that follows.
    std::string replacement = std::holds_alternative<export_form::DefaultExpression>(statement.form)
                                  ? "const __td_default ="
                                  : "";
    edits.push_back(SourceEdit{statement.start, statement.end, std::move(replacement)});
  }
  std::string body = apply_line_preserving_edits(module.source, std::move(edits));

  WrappedModule wrapped;
  // Counted before the wrapper adds a missing final newline; the result is the same, since the
  // count already includes an unfinished last line.
  wrapped.body_line_count = script_line_count(body);
  std::string& out = wrapped.text;
  out += fmt::format("// -- test-module: {} --\n", module.origin.name);
  out += fmt::format("const {} = (() => {{\n", module_binding(position));
  out += "\"use strict\";\n";
  out += body;
  // Without this newline the `return` would join the module's last line, and a line comment there
  // would swallow it.
  if (body.empty() || body.back() != '\n') out += '\n';
  std::vector<std::string> entries;
  entries.reserve(module.exports.size());
  // Keys are quoted, so "default" and names that are not identifiers work as properties. The
  // expressions are evaluated at the end of the function, after the body's declarations have run.
  for (const auto& [name, expression] : module.exports)
    entries.push_back(js_string(name) + ": " + expression);
  out += fmt::format("return Object.freeze({{ {} }});\n", fmt::join(entries, ", "));
  out += "})();\n";
  return wrapped;
}

// Statements come first, so a module that is both imported and listed keeps the statement's line
// for its errors. The first invalid `imports` entry ends the call, and later entries are not
// looked at.
LinkResult<std::vector<ModuleRequest>> test_script_module_requests(const ModuleScan& scan,
                                                                   const Test& test) {
  std::vector<ModuleRequest> requests;
  std::unordered_set<std::string_view> requested;
  for (const ImportStatement& statement : scan.imports) {
    if (requested.insert(statement.specifier).second) {
      requests.push_back(ModuleRequest{statement.specifier, true, statement.line});
    }
  }
  for (const std::string& entry : test.imports) {
    if (!core::is_valid_object_name(core::SpecKind::TestModule, entry)) {
      return std::unexpected(
          Errors{TestModuleError{TestModuleError::Specifier{entry, std::nullopt, 1}}});
    }
    if (requested.insert(entry).second) requests.push_back(ModuleRequest{entry, false, 0});
  }
  return requests;
}

std::vector<TestModuleError> check_module_imports(const ModuleGraph& graph,
                                                  std::span<const ImportStatement> imports,
                                                  const std::optional<ModuleOrigin>& origin) {
  Errors errors;
  check_imports(graph, imports, origin, errors);
  return errors;
}

// Each stage returns its errors before the next begins: scan, requests, graph, then the script's
// own bindings. A script with import errors therefore gets no binding report until its graph
// resolves.
LinkResult<LinkedScript> link_test_script(const SpecTree& tree, const Test& test) {
  auto scan = scan_test_module_source(test.script, std::nullopt, false);
  if (!scan) return std::unexpected(std::move(scan.error()));
  auto wanted = test_script_module_requests(*scan, test);
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  const std::vector<ModuleRequest>& requests = *wanted;

  LinkedScript linked;
  if (requests.empty()) {
    linked.script = test.script;
    linked.segments.push_back(ScriptSegment{std::nullopt, 1, script_line_count(test.script)});
    return linked;
  }

  auto graph = resolve_test_module_graph(tree, std::nullopt, requests);
  if (!graph) return std::unexpected(std::move(graph.error()));
  Errors errors;
  // The graph's own checks covered the modules; the Test's script is not one of them and is
  // checked here.
  check_imports(*graph, scan->imports, std::nullopt, errors);
  if (!errors.empty()) return std::unexpected(std::move(errors));

  std::size_t line = 1;
  append_modules(*graph, linked, line);
  line += 1;
  std::string script =
      apply_line_preserving_edits(test.script, script_import_edits(scan->imports, graph->index));
  linked.script += "// -- test --\n";
  linked.segments.push_back(
      ScriptSegment{std::nullopt, static_cast<std::uint32_t>(line), script_line_count(script)});
  linked.script += script;
  return linked;
}

namespace {

// A TestModule with the graph of its dependencies, its imports checked and
// its exports mapped: everything of a link but the script.
struct ModuleLink {
  ModuleGraph graph;
  LinkedModule entry;
};

// The entry's text comes from the caller, so it is kept apart from the graph, which holds what the
// tree has for its dependencies. The entry must be mapped after the graph is finished, because its
// re-exports read those maps.
LinkResult<ModuleLink> prepare_module_link(const SpecTree& tree, std::string_view name,
                                           std::string_view path, std::string_view source,
                                           ModuleScanCache* scans) {
  std::optional<ModuleOrigin> origin = ModuleOrigin{std::string(name), std::string(path)};
  std::optional<ModuleScanCache::Scan> own;
  const ModuleScanCache::Scan& scan = scan_module(scans, own, *origin, source);
  if (!scan) return std::unexpected(scan.error());

  Errors errors;
  bool walk_failed = false;
  ModuleGraph graph =
      walk_graph(tree, origin, module_dependency_list(*scan), errors, walk_failed, scans);
  // Only a failed walk ends here. After binding errors in the dependencies the graph is still
  // usable, so the entry is checked too and all the errors are returned together.
  if (walk_failed) return std::unexpected(std::move(errors));
  // The origin is copied because the checks below still need it; the scan is moved only when this
  // call made it.
  LinkedModule entry{*origin, own ? std::move(**own) : *scan, std::string(source), {}};
  check_imports(graph, entry.scan.imports, origin, errors);
  entry.exports = build_export_map(graph, entry.scan, origin, errors);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return ModuleLink{std::move(graph), std::move(entry)};
}

}  // namespace

std::vector<TestModuleError> module_graph_binding_errors(const SpecTree& tree,
                                                         std::string_view name,
                                                         std::string_view path,
                                                         std::string_view source,
                                                         ModuleScanCache* scans) {
  auto prepared = prepare_module_link(tree, name, path, source, scans);
  if (prepared) return {};
  return std::move(prepared.error());
}

LinkResult<LinkedScript> link_module_graph_bindings(const SpecTree& tree, std::string_view name,
                                                    std::string_view path,
                                                    std::string_view source) {
  auto prepared = prepare_module_link(tree, name, path, source, nullptr);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  ModuleGraph& graph = prepared->graph;
  LinkedModule& entry = prepared->entry;
  const std::optional<ModuleOrigin> origin = entry.origin;

  LinkedScript linked;
  std::size_t line = 1;
  append_modules(graph, linked, line);
  // The entry takes the number after the last dependency: with three modules in the graph it is
  // `__td_mod_3`. Nothing in the graph refers to it by that number.
  WrappedModule wrapped = wrap_test_module(entry, graph.modules.size(), graph.index);
  linked.segments.push_back(
      ScriptSegment{origin, static_cast<std::uint32_t>(line + 3), wrapped.body_line_count});
  linked.module_names.push_back(origin->name);
  linked.script += wrapped.text;
  return linked;
}

// Looks at the `imports` list first, which saves a scan when it has entries.
bool test_script_uses_modules(const Test& test) {
  if (!test.imports.empty()) return true;
  auto scan = scan_test_module_source(test.script, std::nullopt, false);
  return !scan || !scan->imports.empty();
}

std::set<std::string, std::less<>> test_module_dependencies(std::string_view source,
                                                            std::string_view name,
                                                            std::string_view path) {
  auto scan =
      scan_test_module_source(source, ModuleOrigin{std::string(name), std::string(path)}, true);
  if (!scan) return {};
  return {std::make_move_iterator(scan->modules.begin()),
          std::make_move_iterator(scan->modules.end())};
}

// finish_from always leaves an entry for the name it is given, even for a missing module, so the
// second lookup cannot fail. The pointer stays valid while other modules are finished, as map
// elements do not move.
const FinishedModuleCache::Finished* FinishedModuleCache::find(std::string_view name) {
  auto found = done_.find(name);
  if (found == done_.end()) {
    finish_from(std::string(name));
    found = done_.find(name);
  }
  return found->second ? &*found->second : nullptr;
}

// Tarjan's strongly connected components over the modules not finished
// yet, with an explicit stack so that a long chain cannot exhaust the call
// stack. A module resolves when it scans, every module it asks for exists
// and resolves, and it is on no cycle; components come out dependencies
// first, so every dependency's map is complete before its importers need it.
void FinishedModuleCache::finish_from(const std::string& root) {
  // `index` is the order in which the module was started, and `low` the smallest index it is known
  // to reach among modules not yet finished. `source` and `scan` point into the tree and the scan
  // cache, so neither may go away during the run.
  struct Frame {
    std::string name;
    const SpecObjectFile* file = nullptr;
    std::string_view source;
    const ModuleScan* scan = nullptr;
    std::vector<ModuleRequest> dependencies;
    std::size_t next = 0;
    std::size_t index = 0;
    std::size_t low = 0;
    bool resolves = true;
  };
  std::vector<Frame> frames;
  std::vector<std::string> component;  // Tarjan's stack
  std::unordered_map<std::string, std::size_t> index_of;
  std::size_t counter = 0;

  // Starts `name`: false when it is finished at once (missing, or its scan fails).
  auto start = [&](const std::string& name) {
    const SpecObjectFile* file = nullptr;
    const TestModule* module = find_test_module(tree_, name, &file);
    if (module == nullptr) {
      // An empty optional records that the name was looked up and is missing, which differs from a
      // module that exists but does not resolve.
      done_.emplace(name, std::nullopt);
      return false;
    }
    const ModuleScanCache::Scan& scan = scans_.scan(ModuleOrigin{name, file->path}, module->script);
    if (!scan) {
      done_.emplace(name, Finished{false, {}, file->path, module->script, {}});
      return false;
    }
    index_of.emplace(name, counter);
    component.push_back(name);
    // The push may reallocate `frames`, so references to frames taken before a call to `start` are
    // not valid after it returns true.
    frames.push_back(Frame{name, file, module->script, &*scan, module_dependency_list(*scan), 0,
                           counter, counter, true});
    ++counter;
    return true;
  };
  auto lookup = [this](std::string_view name, std::string* binding) -> const ExportMap* {
    auto found = done_.find(name);
    // Modules that do not resolve are hidden, as their maps are empty and would produce false
    // MissingExport errors. The cleared binding makes re-export expressions empty; the checks read
    // just the names.
    if (found == done_.end() || !found->second || !found->second->resolves) return nullptr;
    if (binding != nullptr) binding->clear();
    return &found->second->exports;
  };

  // Pops the component whose root is `frame`: every module of a component
  // of more than one is on a cycle.
  auto finish_component = [&](const Frame& frame) {
    // The root lies deepest in its component, so finding it on top means it is the sole member. A
    // module that imports itself is also alone, which is why `resolves` must be tested as well.
    const bool alone = component.back() == frame.name;
    std::vector<std::string> members;
    while (true) {
      std::string member = std::move(component.back());
      component.pop_back();
      const bool last = member == frame.name;
      members.push_back(std::move(member));
      if (last) break;
    }
    Finished finished{false, {}, frame.file->path, frame.source, {}};
    if (alone && frame.resolves) {
      const std::optional<ModuleOrigin> origin = ModuleOrigin{frame.name, frame.file->path};
      finished.resolves = true;
      // `own_errors` does not affect `resolves`: a module with binding errors still has a map, and
      // its importers are checked against it.
      check_imports_with(lookup, frame.scan->imports, origin, finished.own_errors);
      finished.exports = build_export_map_with(lookup, *frame.scan, origin, finished.own_errors);
      done_.emplace(frame.name, std::move(finished));
      return;
    }
    // Each member of the component has its own file.
    for (std::string& member : members) {
      const SpecObjectFile* file = nullptr;
      const TestModule* module = find_test_module(tree_, member, &file);
      done_.emplace(std::move(member), Finished{false, {}, file->path, module->script, {}});
    }
  };

  if (done_.contains(root) || !start(root)) return;
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next < top.dependencies.size()) {
      // Copied, since `start` may push a frame and move the list this name lives in.
      const std::string dependency = top.dependencies[top.next++].name;
      if (auto finished = done_.find(dependency); finished != done_.end()) {
        if (!finished->second || !finished->second->resolves) top.resolves = false;
      } else if (auto started = index_of.find(dependency); started != index_of.end()) {
        // Started and not finished: on the component stack, so on a cycle
        // with this module (also when it asks for itself).
        top.low = std::min(top.low, started->second);
        top.resolves = false;
      } else if (!start(dependency)) {
        top.resolves = false;  // `top` may have moved only when start pushed
      }
      continue;
    }
    // Moved out before the pop, because finishing the component and updating the parent still need
    // it.
    Frame frame = std::move(top);
    frames.pop_back();
    if (frame.low == frame.index) finish_component(frame);
    if (!frames.empty()) {
      Frame& parent = frames.back();
      parent.low = std::min(parent.low, frame.low);
      // Finished: its own component; else in the parent's, which a cycle fails.
      auto finished = done_.find(frame.name);
      // A module that had a frame exists in the tree, so its entry is never the empty optional and
      // can be read without a test. This passes failure up one level at a time, so everything
      // above a broken module on the stack fails too.
      if (finished != done_.end() && !finished->second->resolves) parent.resolves = false;
    }
  }
}

std::vector<TestModuleError> module_own_binding_errors(FinishedModuleCache& finished,
                                                       std::string_view name, std::string_view path,
                                                       std::string_view source) {
  // The tree's own module: finished with the rest.
  const auto* known = finished.find(name);
  // The shortcut requires both path and text to match, since the caller may pass a module that
  // shares its name with the tree's or whose text differs.
  if (known != nullptr && known->path == path && known->source == source) return known->own_errors;
  const std::optional<ModuleOrigin> origin = ModuleOrigin{std::string(name), std::string(path)};
  const ModuleScanCache::Scan& scan = finished.scans().scan(*origin, source);
  if (!scan) return {};
  // If a dependency is missing or does not resolve, there is no sound map to check against, so no
  // binding errors are given. `find` finishes the dependencies here, so the lookup below just
  // reads stored results.
  for (const ModuleRequest& request : module_dependency_list(*scan)) {
    const auto* dependency = finished.find(request.name);
    if (dependency == nullptr || !dependency->resolves) return {};
  }
  auto lookup = [&finished](std::string_view module, std::string* binding) -> const ExportMap* {
    const auto* found = finished.find(module);
    if (found == nullptr || !found->resolves) return nullptr;
    if (binding != nullptr) binding->clear();
    return &found->exports;
  };
  Errors errors;
  check_imports_with(lookup, scan->imports, origin, errors);
  // Called for the duplicate and missing names it adds to `errors`; the map itself is dropped.
  build_export_map_with(lookup, *scan, origin, errors);
  return errors;
}

}  // namespace td::spec
