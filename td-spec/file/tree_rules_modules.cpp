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

void emit_test_module_error(TreeRuleContext& ctx, std::string_view file, const TestModuleError& error) {
  ctx.emit(file, error.code(), error.text(), kScriptPath, error.line());
}

void check_test_script_modules(TreeRuleContext& ctx, const SpecObjectFile& test_file) {
  const auto* test = std::get_if<Test>(&test_file.object.spec);
  if (test == nullptr) return;
  auto scan = scan_test_module_source(test->script, std::nullopt, false);
  if (!scan) {
    for (const auto& error : scan.error()) emit_test_module_error(ctx, test_file.path, error);
    return;
  }
  // Without modules there is nothing to link, and linking could find nothing.
  if (test->imports.empty() && scan->modules.empty()) return;
  auto linked = link_test_script(ctx.tree, *test);
  if (linked) return;
  for (const auto& error : linked.error()) {
    if (std::holds_alternative<TestModuleError::MissingExport>(error.detail) && error.origin() == nullptr) {
      emit_test_module_error(ctx, test_file.path, error);
    }
  }
}

void check_test_module(TreeRuleContext& ctx, const SpecObjectFile& module_file) {
  const auto* module = std::get_if<TestModule>(&module_file.object.spec);
  if (module == nullptr) return;
  const ModuleOrigin self{module_file.object.metadata.name, module_file.path};
  auto scan = scan_test_module_source(module->script, self, true);
  if (!scan) {
    for (const auto& error : scan.error()) emit_test_module_error(ctx, module_file.path, error);
    return;
  }
  // Imported and re-exported modules, each once, as the linker asks for
  // them.
  for (const auto& request : module_dependency_list(*scan)) {
    if (find_spec_object(ctx.tree, core::SpecKind::TestModule, request.name) == nullptr) {
      ctx.emit(module_file.path, "test.missing_module",
               fmt::format("test module {} does not exist", core::debug_quote(request.name)), kScriptPath);
    }
  }
  auto linked = link_module_graph_bindings(ctx.tree, self.name, self.path, module->script);
  if (linked) return;
  for (const auto& error : linked.error()) {
    const auto* origin = error.origin();
    if (origin != nullptr && *origin == self && is_duplicate_or_missing_export(error)) {
      emit_test_module_error(ctx, module_file.path, error);
    }
  }
}

}  // namespace td::spec
