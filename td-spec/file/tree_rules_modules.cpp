#include "td-spec/file/tree_rules_modules.hpp"

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-spec/js_module/link.hpp"
#include "td-spec/js_module/scan.hpp"

namespace td::spec {
namespace {

constexpr std::string_view kScriptPath = "spec.script";

bool is_duplicate_or_missing_export(const TestModuleError& error) {
  return std::holds_alternative<TestModuleError::DuplicateExport>(error.detail) ||
         std::holds_alternative<TestModuleError::MissingExport>(error.detail);
}

}  // namespace

void emit_test_module_error(TreeRuleContext& ctx, std::string_view file,
                            const TestModuleError& error) {
  ctx.emit(file, error.code(), error.text(), kScriptPath, error.line());
}

void check_test_script_modules(TreeRuleContext& ctx, const SpecObjectFile& test_file) {
  const auto* test = std::get_if<Test>(&test_file.object.spec);
  if (test == nullptr) return;
  const auto& scan = ctx.test_script_scan(test_file, *test);
  if (!scan) {
    for (const auto& error : scan.error()) emit_test_module_error(ctx, test_file.path, error);
    return;
  }
  // Without modules there is nothing to link, and linking could find nothing.
  if (test->imports.empty() && scan->modules.empty()) return;
  // What linking the script would find in the script itself: bindings its
  // modules do not export, once the modules link. The modules' own findings
  // are theirs (check_test_module and the tree's module rules).
  auto requests = test_script_module_requests(*scan, *test);
  if (!requests || requests->empty()) return;
  std::vector<std::string> names;
  names.reserve(requests->size());
  for (const auto& request : *requests) names.push_back(request.name);
  auto graph = ctx.test_module_graphs.find(names);
  if (graph == ctx.test_module_graphs.end()) {
    auto resolved = resolve_test_module_graph(ctx.tree, std::nullopt, *requests, &ctx.module_scans);
    graph = ctx.test_module_graphs
                .emplace(std::move(names),
                         resolved ? std::optional<ModuleGraph>(std::move(*resolved)) : std::nullopt)
                .first;
  }
  if (!graph->second) return;
  for (const auto& error : check_module_imports(*graph->second, scan->imports, std::nullopt)) {
    emit_test_module_error(ctx, test_file.path, error);
  }
}

void check_test_module(TreeRuleContext& ctx, const SpecObjectFile& module_file) {
  const auto* module = std::get_if<TestModule>(&module_file.object.spec);
  if (module == nullptr) return;
  const ModuleOrigin self{module_file.object.metadata.name, module_file.path};
  const auto& scan = ctx.module_scans.scan(self, module->script);
  if (!scan) {
    for (const auto& error : scan.error()) emit_test_module_error(ctx, module_file.path, error);
    return;
  }
  // Every import statement of a missing module, in script order; the
  // sources of re-exports are no imports.
  for (const auto& statement : scan->imports) {
    if (find_spec_object(ctx.tree, core::SpecKind::TestModule, statement.specifier) == nullptr) {
      ctx.emit(module_file.path, "test.missing_module",
               fmt::format("test module {} does not exist", core::debug_quote(statement.specifier)),
               kScriptPath);
    }
  }
  for (const auto& error :
       module_own_binding_errors(ctx.finished_modules, self.name, self.path, module->script)) {
    const auto* origin = error.origin();
    if (origin != nullptr && *origin == self && is_duplicate_or_missing_export(error)) {
      emit_test_module_error(ctx, module_file.path, error);
    }
  }
}

}  // namespace td::spec
