/*
 * Checks one Layer, Route, Settings or Attachment object and adds a syntax error to `out` for each
 * rule it breaks. Settings are dispatched through std::visit to the check_settings overload for
 * their section, and those overloads share the duration helpers. Most checks go on after a
 * finding, so one object can give several. The order of calls is the order of findings, which the
 * fixtures compare exactly, so moving a check changes the expected results.
 */
#include "td-spec/file/rules_layer.hpp"

#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-core/text.hpp"
#include "td-spec/check/value_checks.hpp"
#include "td-spec/file/frame_rules.hpp"
#include "td-spec/file/rules_template.hpp"
#include "td-spec/objects/values.hpp"

namespace td::spec {
namespace {

std::string q(std::string_view text) { return core::debug_quote(text); }

// An optional duration text, checked only when given.
using DurationField = std::pair<std::string_view, const std::optional<std::string>*>;

// Gives each unreadable duration its own finding, in the order of `fields`. Names are relative to
// the spec, so "heartbeat.interval" is reported at spec.heartbeat.interval. The pointers must not
// be null, since they are dereferenced at once.
void check_durations(std::string_view file, std::initializer_list<DurationField> fields,
                     Diagnostics& out) {
  for (const auto& [name, value] : fields) {
    // The first dereference tests whether the optional holds a text, the second reads it. An
    // absent duration passes.
    if (*value && !core::parse_duration(**value)) {
      push_syntax_error(out, file, "spec.invalid_duration",
                        fmt::format("invalid duration {}", q(**value)),
                        fmt::format("spec.{}", name));
    }
  }
}

// Gives check_durations a pointer it can dereference whether or not there is a heartbeat. The
// result points into the caller's settings or to the static empty optional, which outlives the
// call, so an absent heartbeat is treated like an absent interval.
const std::optional<std::string>* heartbeat_interval(const auto& heartbeat) {
  static const std::optional<std::string> kAbsent;
  return heartbeat ? &heartbeat->interval : &kAbsent;
}

// Duration text that parses and is shorter than `seconds` whole seconds.
bool parses_shorter_than(const std::optional<std::string>& text, std::uint64_t seconds) {
  // Absent text and text that does not parse both give false. The latter is left to
  // check_durations, so a bad text gets one finding and not two.
  if (!text) return false;
  auto duration = core::parse_duration(*text);
  // The comparison is strict: with a bound of 10, "9s" is too short and "10s" is long enough.
  return duration && duration->seconds < seconds;
}

void check_settings(std::string_view file, const TelegrafSettings& settings, Diagnostics& out) {
  check_telemetry_interval(out, settings.telemetry, file);
  check_tap_limits("telegraf", settings.tap, file, out);
  check_durations(file,
                  {{"watchInterval", &settings.watch_interval},
                   {"heartbeat.interval", heartbeat_interval(settings.heartbeat)}},
                  out);
}

void check_settings(std::string_view file, const ElasticSettings& settings, Diagnostics& out) {
  check_durations(file, {{"pollTimeout", &settings.poll_timeout}}, out);
  if (settings.upgrade_source_uri && !settings.upgrade_source_uri->starts_with("https://")) {
    push_syntax_error(
        out, file, "settings.upgrade_source",
        fmt::format("upgradeSourceUri {} is not an https:// URL", q(*settings.upgrade_source_uri)),
        "spec.upgradeSourceUri");
  }
}

void check_settings(std::string_view file, const VectorSettings& settings, Diagnostics& out) {
  check_telemetry_interval(out, settings.telemetry, file);
  check_tap_limits("vector", settings.tap, file, out);
  check_durations(file,
                  {{"pollInterval", &settings.poll_interval},
                   {"heartbeat.interval", heartbeat_interval(settings.heartbeat)}},
                  out);
}

void check_settings(std::string_view file, const LogstashSettings& settings, Diagnostics& out) {
  check_tap_limits("logstash", settings.tap, file, out);
  check_durations(file,
                  {{"pollInterval", &settings.poll_interval},
                   {"heartbeat.interval", heartbeat_interval(settings.heartbeat)}},
                  out);
}

void check_settings(std::string_view file, const AlloySettings& settings, Diagnostics& out) {
  check_tap_limits("alloy", settings.tap, file, out);
  // This and the duration check below never both report pollInterval: "9s" parses and gives
  // alloy.poll_interval, while text that does not parse gives spec.invalid_duration.
  if (parses_shorter_than(settings.poll_interval, 10)) {
    push_syntax_error(out, file, "alloy.poll_interval",
                      "pollInterval must be 10s or more (Alloy's minimum poll_frequency)",
                      "spec.pollInterval");
  }
  check_durations(file,
                  {{"pollInterval", &settings.poll_interval},
                   {"heartbeat.interval", heartbeat_interval(settings.heartbeat)}},
                  out);
}

void check_settings(std::string_view file, const RetentionSettings& settings, Diagnostics& out) {
  check_durations(file,
                  {{"statusEvents", &settings.status_events},
                   {"agentLogs", &settings.agent_logs},
                   {"secretDeliveries", &settings.secret_deliveries},
                   {"artifactsUnreferenced", &settings.artifacts_unreferenced},
                   {"silentAgents", &settings.silent_agents},
                   {"diagnostics", &settings.diagnostics}},
                  out);
  // One day is 86,400 seconds, so "86399s" gives a finding and "86400s" does not.
  if (parses_shorter_than(settings.silent_agents, 86'400)) {
    push_syntax_error(out, file, "settings.silent_agents",
                      fmt::format("silentAgents {} is shorter than 1d", q(*settings.silent_agents)),
                      "spec.silentAgents");
  }
}

// Prometheus label names, and not the reserved "__" ones.
bool is_label_name(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // One leading underscore is allowed: "_zone" passes, while "__name__" and "2xx" do not.
  if (text.empty() || !letter(text.front()) || text.starts_with("__")) return false;
  return rules_detail::all_bytes(text, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

void check_settings(std::string_view file, const AlertingSettings& settings, Diagnostics& out) {
  // The views point into settings.labels, which outlives the set.
  std::set<std::string_view> seen;
  for (const auto& label : settings.labels) {
    if (!seen.insert(label).second) {
      push_syntax_error(out, file, "settings.alerting", "labels must be distinct", "spec.labels");
      // Stops at the first repeat, so a, a, b, b gives one finding.
      break;
    }
  }
  // The name rule covers all five lists and reports each bad entry. The labels "a-b", "a-b"
  // therefore give three findings: one for the repeat and two for the names.
  for (const auto* list : {&settings.labels, &settings.required_tags, &settings.required_any_tags,
                           &settings.forbidden_tags, &settings.forbidden_alert_labels}) {
    for (const auto& entry : *list) {
      if (!is_label_name(entry)) {
        push_syntax_error(out, file, "settings.alerting",
                          fmt::format("{} is not a label name", q(entry)), "spec");
      }
    }
  }
}

// These sections have no rules here, but std::visit needs a callable overload for each
// alternative, so without the empty bodies the dispatch would not compile.
void check_settings(std::string_view, const TestSettings&, Diagnostics&) {}
void check_settings(std::string_view, const UsageSettings&, Diagnostics&) {}
void check_settings(std::string_view, const AssistantSettings&, Diagnostics&) {}

// The plugin prefix of a route's output for the agent kinds that name a
// plugin by section.
std::optional<std::string_view> plugin_section(core::AgentKind kind) {
  // An empty result sends check_route_object to its separate branches for alloy and for the
  // remaining kinds.
  switch (kind) {
    case core::AgentKind::telegraf: return "outputs";
    case core::AgentKind::vector: return "sinks";
    case core::AgentKind::logstash: return "output";
    default: return std::nullopt;
  }
}

}  // namespace

void check_layer_object(std::string_view file, const LayerSpec& layer, Diagnostics& out) {
  for (const auto& [key, instance] : layer.instances) {
    // The key is quoted because it contains dots itself, which keeps it apart from the dots of the
    // path.
    const std::string path = "spec.instances." + q(key);
    // A bad key does not end the checks of its instance, so the same path can appear in several
    // findings.
    if (auto checked = check_instance_key(layer.agent_kind, key); !checked) {
      push_syntax_error(out, file, "spec.instance_key", checked.error().message, path);
    }
    if (instance.raw && key.starts_with("settings.")) {
      push_syntax_error(out, file, "spec.raw_settings", "settings instances cannot be raw", path);
    }
    if (layer.agent_kind == core::AgentKind::elastic_agent && key.starts_with("inputs.") &&
        instance.ensure == InstanceEnsure::Present) {
      // if_contains gives null for a missing key, so an input without a type passes here and one
      // with a number as its type does not. Instances that are not Present are not looked at.
      if (const auto* type = instance.options.if_contains("type");
          type != nullptr && !type->is_string()) {
        push_syntax_error(out, file, "elastic.input_type", "options.type must be a string", path);
      }
    }
  }
  check_template_uses(file, layer, out);
  for (const auto& tag : layer.tags) {
    if (tag.key().empty())
      push_syntax_error(out, file, "spec.invalid_tag", "empty tag key", "spec.tags");
  }
}

void check_route_object(std::string_view file, const RouteSpec& route, Diagnostics& out) {
  const auto kind = route.agent_kind;
  // Empty when the output gives no usable plugin, so both branches below test it before
  // dereferencing.
  const auto plugin = route_output_plugin(route);
  if (auto section = plugin_section(kind)) {
    bool good = !has_key_besides_plugin_and_options(route.output) && plugin.has_value();
    if (good) {
      const auto parts = split_dotted(*plugin);
      // For telegraf, "outputs.file" passes. "inputs.file" has the wrong section, "outputs.a.b"
      // has three parts, and "outputs.File" fails because is_word_char takes lower case letters
      // only.
      good = parts.size() == 2 && parts[0] == *section &&
             rules_detail::all_bytes(parts[1], rules_detail::is_word_char);
    }
    if (!good) {
      push_syntax_error(
          out, file, "spec.invalid_route",
          fmt::format(
              "a {} route's output is {{ plugin = \"{}.<plugin>\", options = {{ \u2026 }} }}",
              core::enum_text(kind), *section),
          "spec.output");
    }
  } else if (kind == core::AgentKind::alloy) {
    // The test for an absent plugin must come before the dereference in the last operand.
    if (has_key_besides_plugin_and_options(route.output) || !plugin ||
        !is_component_type_path(split_dotted(*plugin))) {
      push_syntax_error(
          out, file, "spec.invalid_route",
          "an alloy route's output is { plugin = \"<component type>\", options = { \u2026 } }",
          "spec.output");
    }
  } else {
    const auto* type = route.output.if_contains("type");
    if (type == nullptr || !type->is_string()) {
      push_syntax_error(out, file, "spec.invalid_route",
                        "an elastic-agent route's output needs a type", "spec.output");
    }
  }
}

void check_settings_object(std::string_view file, const SettingsSpec& settings, Diagnostics& out) {
  // The generic lambda lets overload resolution pick the check from the section's type, so a new
  // alternative of SettingsSpec needs its own check_settings.
  std::visit([&](const auto& section) { check_settings(file, section, out); }, settings);
}

void check_attachment_object(std::string_view file, const Attachment& attachment,
                             Diagnostics& out) {
  // One finding covers both names, even when both are empty.
  if (attachment.pipeline.empty() || attachment.input.empty()) {
    push_syntax_error(out, file, "attachment.input", "an attachment names a pipeline and its input",
                      "spec.input");
  }
  for (const auto& measurement : attachment.measurements) {
    if (measurement.empty()) {
      push_syntax_error(out, file, "attachment.measurements",
                        "measurements are non-empty names or patterns", "spec.measurements");
      // One finding is enough however many entries are empty.
      break;
    }
  }
  if (attachment.agent_kind != core::AgentKind::telegraf &&
      attachment.agent_kind != core::AgentKind::alloy) {
    push_syntax_error(out, file, "attachment.agent_kind",
                      "attachments are for telegraf and alloy agents", "spec.agentKind");
    return;
  }
  // An alloy attachment must leave the list empty. With the single entry "" it gets two
  // attachment.measurements findings, one from the loop above and one from here.
  if (attachment.agent_kind == core::AgentKind::alloy && !attachment.measurements.empty()) {
    push_syntax_error(
        out, file, "attachment.measurements",
        "measurements are for telegraf; alloy layers choose what they forward to the attachment",
        "spec.measurements");
  }
}

}  // namespace td::spec
