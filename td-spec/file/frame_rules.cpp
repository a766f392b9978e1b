/*
 * Decides what can be settled from one spec object and its file path alone. check_single_object
 * runs the frame rules (name, owner, directory, labels) and then switches on the object's kind to
 * reach the checks of that kind. Both steps append to the same Diagnostics and neither stops the
 * other, so one pass reports a bad owner together with a bad spec. The directory table feeds both
 * spec_kind_directory and the directory rule. check_tap_limits stands apart: it takes a tap and a
 * code prefix rather than an object.
 */
#include "td-spec/file/frame_rules.hpp"

#include <array>

#include <fmt/format.h>

#include "td-core/enum_text.hpp"
#include "td-core/selector.hpp"
#include "td-core/text.hpp"
#include "td-core/types/names.hpp"
#include "td-spec/alert_rules/alerts.hpp"
#include "td-spec/file/rules_layer.hpp"
#include "td-spec/file/rules_monitor.hpp"
#include "td-spec/file/rules_pipeline.hpp"
#include "td-spec/file/rules_suite.hpp"
#include "td-spec/file/rules_targets.hpp"
#include "td-spec/file/rules_template.hpp"
#include "td-spec/file/rules_tests.hpp"
#include "td-spec/file/workload_checks.hpp"

namespace td::spec {
namespace {

// Indexed by SpecKind.
constexpr std::array<std::string_view, 18> kKindDirectories = {"layers/",
                                                               "routes/",
                                                               "secrets/",
                                                               "tests/",
                                                               "test-modules/",
                                                               "monitors/",
                                                               "suites/",
                                                               "usage/",
                                                               "workloads/",
                                                               "policies/rollout/",
                                                               "policies/approval/",
                                                               "settings/",
                                                               "placements/",
                                                               "templates/",
                                                               "targets/",
                                                               "pipelines/",
                                                               "attachments/",
                                                               "environments/"};
// A SpecKind added without touching the table fails to compile here. Only the count is compared,
// not the order: a kind inserted in the middle of the enum needs its directory at the same
// position, or the kinds from there on get a neighbour's directory.
static_assert(kKindDirectories.size() == core::enum_count<core::SpecKind>());

// Alert expressions are checked as the monitoring side builds them, with
// one-character stand-ins for the template's name and version.
std::string template_alert_expression(std::string_view name, std::string_view version,
                                      const TemplateSpec& spec, const Alert& alert) {
  return expand_alert_expression(name, version, spec, alert, {});
}

// The rules of the object's kind. Secret and ApprovalPolicy have none.
void check_kind_rules(std::string_view file, const SpecObject& object, Diagnostics& out) {
  const auto& spec = object.spec;
  // The kind selects the alternative that std::get reads, so kind and spec must agree: std::get
  // throws std::bad_variant_access when the variant holds another type. Without a default case, a
  // compiler that warns about unhandled enumerators can point at a kind that was added but not
  // dispatched.
  switch (object.kind) {
    case core::SpecKind::Layer: check_layer_object(file, std::get<LayerSpec>(spec), out); return;
    case core::SpecKind::Route: check_route_object(file, std::get<RouteSpec>(spec), out); return;
    case core::SpecKind::Secret: return;
    case core::SpecKind::Test: check_test_object(file, std::get<Test>(spec), out); return;
    case core::SpecKind::TestModule:
      check_test_module_object(file, std::get<TestModule>(spec), out);
      return;
    case core::SpecKind::Monitor: check_monitor_object(file, std::get<Monitor>(spec), out); return;
    case core::SpecKind::Suite: check_suite_object(file, std::get<Suite>(spec), out); return;
    case core::SpecKind::Usage: check_usage_object(file, std::get<Usage>(spec), out); return;
    case core::SpecKind::Workload:
      check_workload(file, object.metadata.name, std::get<Workload>(spec), out);
      return;
    case core::SpecKind::RolloutPolicy:
      check_rollout_policy_object(file, std::get<RolloutPolicy>(spec), out);
      return;
    case core::SpecKind::ApprovalPolicy: return;
    case core::SpecKind::Settings:
      check_settings_object(file, std::get<SettingsSpec>(spec), out);
      return;
    case core::SpecKind::Placement:
      check_placement_object(file, std::get<Placement>(spec), out);
      return;
    case core::SpecKind::Template:
      // template_alert_expression is handed over as the callback that turns an alert into its
      // expression; the checker supplies the name and version it is called with.
      check_template_instances(file, std::get<TemplateSpec>(spec), out, template_alert_expression);
      return;
    case core::SpecKind::Targets: check_targets_object(file, std::get<Targets>(spec), out); return;
    case core::SpecKind::Pipeline:
      check_pipeline_object(file, std::get<Pipeline>(spec), out);
      return;
    case core::SpecKind::Attachment:
      check_attachment_object(file, std::get<Attachment>(spec), out);
      return;
    case core::SpecKind::Environment:
      check_environment_object(file, std::get<Environment>(spec), out);
      return;
  }
}

}  // namespace

std::string_view spec_kind_directory(core::SpecKind kind) {
  // The enumerator's value is the index and operator[] does not check it, so kind must be a
  // declared SpecKind.
  return kKindDirectories[static_cast<std::size_t>(kind)];
}

void check_object_frame(std::string_view file, const SpecObject& object, Diagnostics& out) {
  const auto kind_name = core::enum_text(object.kind);
  const auto& metadata = object.metadata;
  // What counts as a name depends on the kind: "DB_pass_2" is a valid Secret name, while
  // "web_front" is refused for a Layer.
  if (!core::is_valid_object_name(object.kind, metadata.name)) {
    push_syntax_error(
        out, file, "spec.invalid_name",
        fmt::format("invalid {} name {}", kind_name, core::debug_quote(metadata.name)),
        "metadata.name");
  }
  if (!core::is_valid_dns_label(metadata.owner)) {
    push_syntax_error(out, file, "spec.invalid_owner",
                      fmt::format("owner {} is not a team slug", core::debug_quote(metadata.owner)),
                      "metadata.owner");
  }
  const auto directory = spec_kind_directory(object.kind);
  // The table entries end in a slash, so the prefix test compares whole directory names:
  // "layers/a/b/c.toml" passes for a Layer, "layersx/a.toml" does not. The finding has no key
  // path, because it concerns the place of the file and not a key in it.
  if (!file.starts_with(directory)) {
    push_syntax_error(out, file, "spec.wrong_directory",
                      fmt::format("a {} must live under {}", kind_name, directory));
  }
  for (const auto& [key, value] : metadata.labels) {
    // A label gives one finding even when its key and its value are both bad, and the message
    // quotes the key in either case.
    if (!core::validate_label_key(key) || !core::is_valid_label_text(value)) {
      push_syntax_error(out, file, "spec.invalid_label",
                        fmt::format("invalid label {}", core::debug_quote(key)), "metadata.labels");
    }
  }
}

void check_single_object(std::string_view file, const SpecObject& object, Diagnostics& out) {
  // The frame goes first. parse_spec_file later sorts stably by message, so where both steps give
  // the same text the frame's finding stays ahead: a Placement with the bad key "Bad Key" in both
  // places yields spec.invalid_label before placement.label.
  check_object_frame(file, object, out);
  check_kind_rules(file, object, out);
}

void check_tap_limits(std::string_view agent, const std::optional<Tap>& tap, std::string_view file,
                      Diagnostics& out) {
  if (!tap) return;
  // An unset limit passes. A set one is held to both ends, so 0 and 301 are refused while 1 and
  // 300 are accepted. The two limits are tested independently and can both be reported.
  if (tap->max_seconds && (*tap->max_seconds < 1 || *tap->max_seconds > 300)) {
    push_syntax_error(out, file, fmt::format("{}.tap_seconds", agent),
                      "tap.maxSeconds must be 1 to 300", "spec.tap.maxSeconds");
  }
  if (tap->max_events && (*tap->max_events < 1 || *tap->max_events > 500)) {
    push_syntax_error(out, file, fmt::format("{}.tap_events", agent),
                      "tap.maxEvents must be 1 to 500", "spec.tap.maxEvents");
  }
  for (const auto& key : tap->redact) {
    if (key.empty()) {
      push_syntax_error(out, file, fmt::format("{}.tap_redact", agent),
                        "tap.redact holds non-empty keys", "spec.tap.redact");
      // One finding covers the whole list: {"", "x", ""} is reported once, not twice.
      break;
    }
  }
}

}  // namespace td::spec
