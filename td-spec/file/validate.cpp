/*
 * Applies the rules that need more than one object, or an object's place in the tree, and returns
 * the findings in a fixed order. validate_spec_tree builds one TreeRuleContext, whose constructor
 * groups the objects by kind, then hands it to the rule functions object by object. They report
 * through emit, which derives the severity from the code and appends to the list owned by
 * validate_spec_tree. Because the context also carries claims and cached scans from one object to
 * the next, it serves a single pass over an unchanged tree.
 */
#include "td-spec/file/validate.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-core/text.hpp"
#include "td-spec/file/tree_rules_deploy.hpp"
#include "td-spec/file/tree_rules_modules.hpp"
#include "td-spec/file/tree_rules_templates.hpp"
#include "td-spec/file/tree_rules_tests.hpp"
#include "td-spec/js_module/references.hpp"
#include "td-spec/js_module/scan.hpp"

namespace td::spec {
namespace {

// Matched against the whole code, so a code that is renamed at its emit call but not here turns
// from a warning into an error. The array size has to follow the number of entries.
constexpr std::array<std::string_view, 6> kWarningCodes = {
    "monitor.desktop_os",       "test.desktop_os", "test.unknown_environment",
    "environment.unused_value", "usage.os",        "settings.path"};

// The rules of the object's kind, families in their fixed order.
void check_kind_rules(TreeRuleContext& ctx, const SpecObjectFile& file) {
  const auto& spec = file.object.spec;
  // Each std::get below relies on the spec variant holding the type that belongs to the kind; a
  // mismatch throws std::bad_variant_access and ends the validation. With no default label,
  // compilers that check enum switches can point out a newly added kind.
  switch (file.object.kind) {
    case core::SpecKind::Layer: {
      const auto& layer = std::get<LayerSpec>(spec);
      check_layer_routes(ctx, file, layer);
      check_layer_precedence_ties(ctx, file, layer);
      check_layer_settings_tables(ctx, file, layer);
      check_layer_template_uses(ctx, file);
      check_layer_tags_from_labels(ctx, file);
      return;
    }
    case core::SpecKind::Route: {
      const auto& route = std::get<RouteSpec>(spec);
      check_route_name(ctx, file, route);
      check_route_settings_tables(ctx, file, route);
      return;
    }
    case core::SpecKind::Secret: return;
    case core::SpecKind::Test:
      check_test_references(ctx, file);
      check_test_script_modules(ctx, file);
      return;
    case core::SpecKind::TestModule: check_test_module(ctx, file); return;
    case core::SpecKind::Monitor: check_monitor_tree_rules(ctx, file); return;
    case core::SpecKind::Suite: check_suite_tree_rules(ctx, file); return;
    case core::SpecKind::Usage: check_usage_selector(ctx, file, std::get<Usage>(spec)); return;
    case core::SpecKind::Workload:
      check_workload_routes(ctx, file, std::get<Workload>(spec));
      return;
    case core::SpecKind::RolloutPolicy: {
      const auto& policy = std::get<RolloutPolicy>(spec);
      check_rollout_policy_kinds(ctx, file, policy);
      check_rollout_stages(ctx, file, policy);
      return;
    }
    case core::SpecKind::ApprovalPolicy:
      check_approval_policy(ctx, file, std::get<ApprovalPolicy>(spec));
      return;
    // Nothing to do at this point: validate_spec_tree checks the file name of a Settings object
    // right after this function returns.
    case core::SpecKind::Settings: return;
    case core::SpecKind::Placement:
      check_placement_labels(ctx, file, std::get<Placement>(spec));
      return;
    case core::SpecKind::Template:
      check_template_settings_tables(ctx, file, std::get<TemplateSpec>(spec));
      return;
    case core::SpecKind::Targets: return;
    case core::SpecKind::Pipeline:
      check_pipeline_references(ctx, file, std::get<Pipeline>(spec));
      return;
    case core::SpecKind::Attachment:
      check_attachment_references(ctx, file, std::get<Attachment>(spec));
      return;
    case core::SpecKind::Environment: check_environment_tree_rules(ctx, file); return;
  }
}

}  // namespace

TreeRuleContext::TreeRuleContext(const SpecTree& tree_in, const TeamNames* known_teams_in,
                                 Diagnostics& out_in)
    : tree(tree_in), known_teams(known_teams_in), out(out_in) {
  // Walking the tree once in path order leaves each per-kind list in path order too. The lists
  // hold plain pointers into the tree, so its objects must stay in place while the context is
  // used. The kind's numeric value is the array index. Null entries are left out.
  for (const auto& [path, file] : tree.objects) {
    if (file) by_kind_[static_cast<std::size_t>(file->object.kind)].push_back(file.get());
  }
}

// The cache key is the file's path alone, so `test` must be the object of `file`; another test
// passed with the same file would get the first one's scan. The key is a view of file.path, which
// therefore has to outlive the context. The returned reference stays valid as more scans are
// added, since std::map does not move its elements.
const ModuleScanCache::Scan& TreeRuleContext::test_script_scan(const SpecObjectFile& file,
                                                               const Test& test) {
  auto found = test_script_scans_.find(file.path);
  // The lookup comes first because the arguments of emplace are evaluated even when the key
  // exists, which would scan the script again.
  if (found == test_script_scans_.end()) {
    found = test_script_scans_
                .emplace(file.path, scan_test_module_source(test.script, std::nullopt, false))
                .first;
  }
  return found->second;
}

void TreeRuleContext::emit(std::string_view file, std::string_view code, std::string message,
                           std::optional<std::string_view> key_path,
                           std::optional<std::uint32_t> line) {
  core::Diagnostic diagnostic;
  diagnostic.level = core::Level::spec;
  // Severity depends on the code alone, so a caller cannot make the same code a warning in one
  // place and an error in another.
  diagnostic.severity = is_warning_code(code) ? core::Severity::warning : core::Severity::error;
  diagnostic.code = std::string(code);
  diagnostic.message = std::move(message);
  diagnostic.file = std::string(file);
  if (key_path) diagnostic.path = std::string(*key_path);
  diagnostic.line = line;
  out.push_back(std::move(diagnostic));
}

std::string unknown_secret_message(std::string_view name) {
  return fmt::format("secret {} does not exist", core::debug_quote(name));
}

bool is_warning_code(std::string_view code) {
  return std::find(kWarningCodes.begin(), kWarningCodes.end(), code) != kWarningCodes.end();
}

bool selector_mentions_os(const core::Selector& selector) {
  if (selector.match_labels.contains("os")) return true;
  return std::any_of(selector.match_expressions.begin(), selector.match_expressions.end(),
                     [](const core::SelectorRequirement& r) { return r.key == "os"; });
}

Diagnostics validate_spec_tree(const SpecTree& tree, const TeamNames* known_teams) {
  Diagnostics out;
  TreeRuleContext ctx(tree, known_teams, out);

  // The finding lands on the later file and names the first, so with a pair (x, y) it is y that is
  // reported.
  for (const auto& [first, later] : tree.duplicates) {
    ctx.emit(later, "spec.duplicate_object",
             fmt::format("{} defines the same object as {}", later, first));
  }

  for (const auto& [path, file] : tree.objects) {
    if (!file) continue;
    const auto& owner = file->object.metadata.owner;
    // A null set switches the owner check off, whereas an empty set reports the owner of every
    // object.
    if (known_teams != nullptr && !known_teams->contains(owner)) {
      ctx.emit(file->path, "spec.unknown_owner",
               fmt::format("owner team {} does not exist", core::debug_quote(owner)),
               "metadata.owner");
    }
    // Runs even after an unknown owner, so one object can yield both kinds of finding in a single
    // pass.
    check_kind_rules(ctx, *file);
    if (file->object.kind == core::SpecKind::Settings) check_settings_file_name(ctx, *file);
  }

  // Cycles are searched over the whole tree, hence once after the loop instead of per object. Each
  // cycle gives one finding, on the file it names, with its path joined in order: elements x and y
  // read "x -> y".
  for (const auto& cycle : find_test_module_cycles(tree)) {
    ctx.emit(cycle.file, "test_module.cycle",
             fmt::format("circular test module import: {}", fmt::join(cycle.path, " -> ")),
             "spec.script");
  }
  return out;
}

}  // namespace td::spec
