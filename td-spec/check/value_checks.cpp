/*
 * Checks single values of spec objects in two styles. The params, environment and telemetry checks
 * append findings to the caller's Diagnostics and let it go on, while check_instance_key returns
 * the first reason to refuse a key. That check splits the key at its dots, then tests the first
 * part against the sections of the agent kind and the rest against the form that section allows.
 * The parts are judged by is_word and is_name, which both refuse empty text, so doubled or
 * trailing dots fail.
 */
#include "td-spec/check/value_checks.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-core/text.hpp"
#include "td-core/types/names.hpp"
#include "td-core/types/spec_kind.hpp"

namespace td::spec {
namespace {

using rules_detail::all_bytes;
using rules_detail::is_word_char;

bool is_name_char(char c) { return is_word_char(c) || c == '-'; }

bool is_word(std::string_view part) { return all_bytes(part, is_word_char); }
bool is_name(std::string_view part) { return all_bytes(part, is_name_char); }

std::span<const std::string_view> sections_of(core::AgentKind kind) {
  // Static, because the returned span points into the array after this function has ended.
  static constexpr std::array<std::string_view, 6> kTelegraf = {
      "inputs", "outputs", "processors", "aggregators", "secretstores", "settings"};
  static constexpr std::array<std::string_view, 2> kElastic = {"inputs", "settings"};
  static constexpr std::array<std::string_view, 5> kVector = {"sources", "transforms", "sinks",
                                                              "enrichment_tables", "settings"};
  static constexpr std::array<std::string_view, 3> kLogstash = {"input", "filter", "output"};
  switch (kind) {
    case core::AgentKind::telegraf: return kTelegraf;
    case core::AgentKind::elastic_agent: return kElastic;
    case core::AgentKind::vector: return kVector;
    case core::AgentKind::logstash: return kLogstash;
    // A kind without a list gets an empty span, so check_instance_key refuses its keys with no
    // section named in the reason. Alloy keys are dealt with before the sections are asked for.
    default: return {};
  }
}

}  // namespace

void check_spec_params(std::string_view prefix, std::string_view file,
                       const boost::json::object& params, Diagnostics& out) {
  for (const auto& entry : params) {
    if (rules_detail::is_value_list(entry.value())) continue;
    const std::string_view name(entry.key().data(), entry.key().size());
    push_syntax_error(
        out, file, fmt::format("{}.params", prefix),
        fmt::format("params.{}: a value is a string, number, boolean or list of them", name),
        fmt::format("spec.params.{}", name));
  }
}

void check_run_environment_and_params(std::string_view prefix, std::string_view file,
                                      const std::optional<std::string>& environment,
                                      const boost::json::object& params, Diagnostics& out) {
  // An absent environment gives no finding, and a bad one does not stop the params from being
  // checked.
  if (environment && !core::is_valid_object_name(core::SpecKind::Environment, *environment)) {
    push_syntax_error(out, file, fmt::format("{}.environment", prefix),
                      fmt::format("{} is not an environment name", core::debug_quote(*environment)),
                      "spec.environment");
  }
  check_spec_params(prefix, file, params, out);
}

void check_telemetry_interval(Diagnostics& out, const std::optional<AgentTelemetry>& telemetry,
                              std::string_view file) {
  if (!telemetry || !telemetry->interval) return;
  auto interval = core::parse_duration(*telemetry->interval);
  // Text that does not parse falls through to the same finding as a value out of range. "1.5m" is
  // 90 whole seconds and passes; "15.5s" has nanoseconds left over and does not.
  if (interval && interval->nanos == 0 && interval->seconds >= 15 && interval->seconds <= 300)
    return;
  push_syntax_error(out, file, "settings.telemetry_interval",
                    "telemetry.interval must be whole seconds from 15s to 5m",
                    "spec.telemetry.interval");
}

Result<void> check_instance_key(core::AgentKind kind, std::string_view key) {
  const std::string quoted = core::debug_quote(key);
  const auto parts = split_dotted(key);
  if (kind == core::AgentKind::alloy) {
    bool good = parts.size() >= 3;
    // Checks every part but the last, which is the label and has a stricter rule.
    for (std::size_t i = 0; good && i + 1 < parts.size(); ++i) good = is_word(parts[i]);
    if (good) {
      const auto label = parts.back();
      // is_word comes first because it refuses an empty label, so front() has a character to read.
      good = is_word(label) && !(label.front() >= '0' && label.front() <= '9');
    }
    if (good) return {};
    return fail(fmt::format(
        "instance key {}: alloy keys are component ids, <namespace>.<type>.<label> with a label of [a-z_][a-z0-9_]*",
        quoted));
  }
  const auto sections = sections_of(kind);
  // Splitting keeps empty parts, so even an empty key has a first part.
  const std::string_view section = parts.front();
  bool known = false;
  for (auto s : sections) known = known || s == section;
  if (!known) {
    std::string list;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (i > 0) list += ", ";
      list += sections[i];
    }
    return fail(fmt::format("instance key {}: section must be one of {}", quoted, list));
  }
  if (section == "settings") {
    const std::string_view expected = kind == core::AgentKind::vector ? "global" : "agent";
    bool good = parts.size() >= 2 && parts[1] == expected;
    // Further parts are optional, but "settings.global." ends in an empty one and is refused.
    for (std::size_t i = 2; good && i < parts.size(); ++i) good = is_word(parts[i]);
    if (good) return {};
    return fail(
        fmt::format("instance key {}: settings keys are settings.{}[.<part>]", quoted, expected));
  }
  if (kind == core::AgentKind::elastic_agent) {
    if (parts.size() == 2 && is_name(parts[1])) return {};
    return fail(fmt::format("instance key {}: elastic-agent inputs are inputs.<id>", quoted));
  }
  // Only the third part may hold "-": "sinks.out.x-y" passes and "sources.my-source" does not.
  if ((parts.size() == 2 || parts.size() == 3) && is_word(parts[1]) &&
      (parts.size() == 2 || is_name(parts[2]))) {
    return {};
  }
  return fail(fmt::format("instance key {} must be <section>.<plugin>[.<name>]", quoted));
}

bool is_cookie_value(std::string_view text) {
  if (text.size() > 4096) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The gaps between the ranges are the double quote (0x22), comma (0x2c), semicolon (0x3b) and
    // backslash (0x5c); space and control characters lie below 0x21.
    const bool octet = b == 0x21 || (b >= 0x23 && b <= 0x2b) || (b >= 0x2d && b <= 0x3a) ||
                       (b >= 0x3c && b <= 0x5b) || (b >= 0x5d && b <= 0x7e);
    if (!octet) return false;
  }
  return true;
}

bool contains_value_placeholder(std::string_view text) {
  return text.find("{}") != std::string_view::npos;
}

}  // namespace td::spec
