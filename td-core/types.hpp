#pragma once
// The closed vocabularies both programs share (agent kinds, spec kinds,
// roles, states and reasons) and the small name rules applied to names that
// users supply.
//
// Every enumeration here specialises EnumText, so generic readers and
// writers handle them by their text forms. Declaration order is the order
// of the matching PostgreSQL enum type and of the OpenAPI `enum` list.
// `schema` is the name of the OpenAPI component schema, which differs from
// `name` (the name parse errors use) for Sync and Health.

#include <array>
#include <optional>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"
#include "td-core/text.hpp"

namespace td::core {

enum class AgentKind { telegraf, elastic_agent, taldrin_agent, vector, logstash, alloy };
template <>
struct EnumText<AgentKind> {
  static constexpr std::string_view name = "AgentKind";
  static constexpr std::string_view schema = "AgentKind";
  static constexpr std::array<std::string_view, 6> texts = {
      "telegraf", "elastic-agent", "taldrin-agent", "vector", "logstash", "alloy"};
};

enum class SpecKind {
  Layer,
  Route,
  Secret,
  Test,
  TestModule,
  Monitor,
  Suite,
  Usage,
  Workload,
  RolloutPolicy,
  ApprovalPolicy,
  Settings,
  Placement,
  Template,
  Targets,
  Pipeline,
  Attachment,
  Environment,
};
template <>
struct EnumText<SpecKind> {
  static constexpr std::string_view name = "SpecKind";
  static constexpr std::string_view schema = "SpecKind";
  static constexpr std::array<std::string_view, 18> texts = {
      "Layer",     "Route",         "Secret",         "Test",      "TestModule", "Monitor",
      "Suite",     "Usage",         "Workload",       "RolloutPolicy", "ApprovalPolicy",
      "Settings",  "Placement",     "Template",       "Targets",   "Pipeline",   "Attachment",
      "Environment"};
};

enum class Role { viewer, author, approver, operator_, secret_admin, admin };
template <>
struct EnumText<Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::string_view schema = "Role";
  static constexpr std::array<std::string_view, 6> texts = {
      "viewer", "author", "approver", "operator", "secret-admin", "admin"};
};

enum class Sync { in_sync, updating, out_of_sync, render_error };
template <>
struct EnumText<Sync> {
  static constexpr std::string_view name = "Sync";
  static constexpr std::string_view schema = "AgentSync";
  static constexpr std::array<std::string_view, 4> texts = {"in_sync", "updating", "out_of_sync",
                                                             "render_error"};
};

enum class SyncReason {
  reload_failed,
  watcher_stalled,
  ambiguous_address,
  restart_required,
  upgrade_failed,
};
template <>
struct EnumText<SyncReason> {
  static constexpr std::string_view name = "SyncReason";
  static constexpr std::string_view schema = "SyncReason";
  static constexpr std::array<std::string_view, 5> texts = {
      "reload_failed", "watcher_stalled", "ambiguous_address", "restart_required",
      "upgrade_failed"};
};

enum class Health { pending, healthy, degraded, failed, not_reporting };
template <>
struct EnumText<Health> {
  static constexpr std::string_view name = "Health";
  static constexpr std::string_view schema = "AgentHealth";
  static constexpr std::array<std::string_view, 5> texts = {"pending", "healthy", "degraded",
                                                             "failed", "not_reporting"};
};

enum class ChangeSetState { draft, in_review, merged, closed };
template <>
struct EnumText<ChangeSetState> {
  static constexpr std::string_view name = "ChangeSetState";
  static constexpr std::string_view schema = "ChangeSetState";
  static constexpr std::array<std::string_view, 4> texts = {"draft", "in_review", "merged",
                                                             "closed"};
};

enum class TenantState { active, suspended, deleting };
template <>
struct EnumText<TenantState> {
  static constexpr std::string_view name = "TenantState";
  static constexpr std::string_view schema = "TenantState";
  static constexpr std::array<std::string_view, 3> texts = {"active", "suspended", "deleting"};
};

enum class RolloutState { running, paused, halted, completed, aborted };
template <>
struct EnumText<RolloutState> {
  static constexpr std::string_view name = "RolloutState";
  static constexpr std::string_view schema = "RolloutState";
  static constexpr std::array<std::string_view, 5> texts = {"running", "paused", "halted",
                                                             "completed", "aborted"};
};

enum class StageState { pending, running, passed, breached, skipped };
template <>
struct EnumText<StageState> {
  static constexpr std::string_view name = "StageState";
  static constexpr std::string_view schema = "StageState";
  static constexpr std::array<std::string_view, 5> texts = {"pending", "running", "passed",
                                                             "breached", "skipped"};
};

enum class OperationState { queued, running, succeeded, failed };
template <>
struct EnumText<OperationState> {
  static constexpr std::string_view name = "OperationState";
  static constexpr std::string_view schema = "OperationState";
  static constexpr std::array<std::string_view, 4> texts = {"queued", "running", "succeeded",
                                                             "failed"};
};

enum class SessionKind { components, tap, restart };
template <>
struct EnumText<SessionKind> {
  static constexpr std::string_view name = "SessionKind";
  static constexpr std::string_view schema = "SessionKind";
  static constexpr std::array<std::string_view, 3> texts = {"components", "tap", "restart"};
};

enum class SessionState { queued, running, done, failed, expired };
template <>
struct EnumText<SessionState> {
  static constexpr std::string_view name = "SessionState";
  static constexpr std::string_view schema = "SessionState";
  static constexpr std::array<std::string_view, 5> texts = {"queued", "running", "done", "failed",
                                                             "expired"};
};

enum class WorkloadState { pending, applying, ready, failed };
template <>
struct EnumText<WorkloadState> {
  static constexpr std::string_view name = "WorkloadState";
  static constexpr std::string_view schema = "WorkloadState";
  static constexpr std::array<std::string_view, 4> texts = {"pending", "applying", "ready",
                                                             "failed"};
};

enum class WorkloadReason {
  apply_failed,
  conflict,
  rejected_by_connector,
  image_unavailable,
  connector_unknown,
};
template <>
struct EnumText<WorkloadReason> {
  static constexpr std::string_view name = "WorkloadReason";
  static constexpr std::string_view schema = "WorkloadReason";
  static constexpr std::array<std::string_view, 5> texts = {
      "apply_failed", "conflict", "rejected_by_connector", "image_unavailable",
      "connector_unknown"};
};

enum class ConnectionKind { inventory, directory, vault, cyberark, git, grafana_cloud, infoblox, grafana };
template <>
struct EnumText<ConnectionKind> {
  static constexpr std::string_view name = "ConnectionKind";
  static constexpr std::string_view schema = "ConnectionKind";
  static constexpr std::array<std::string_view, 8> texts = {
      "inventory", "directory", "vault", "cyberark", "git", "grafana-cloud", "infoblox", "grafana"};
};

enum class HostKind { server, client, pod };
template <>
struct EnumText<HostKind> {
  static constexpr std::string_view name = "HostKind";
  static constexpr std::string_view schema = "HostKind";
  static constexpr std::array<std::string_view, 3> texts = {"server", "client", "pod"};
};

enum class HostAvailability { always_on, intermittent };
template <>
struct EnumText<HostAvailability> {
  static constexpr std::string_view name = "HostAvailability";
  static constexpr std::string_view schema = "HostAvailability";
  static constexpr std::array<std::string_view, 2> texts = {"always_on", "intermittent"};
};

enum class Assurance { low, high };
template <>
struct EnumText<Assurance> {
  static constexpr std::string_view name = "Assurance";
  static constexpr std::string_view schema = "Assurance";
  static constexpr std::array<std::string_view, 2> texts = {"low", "high"};
};

// In ascending precedence: for one label key, the label of the highest
// source wins.
enum class LabelSource { agent, zone, enrollment, inventory, placement, manual };
template <>
struct EnumText<LabelSource> {
  static constexpr std::string_view name = "LabelSource";
  static constexpr std::string_view schema = "LabelSource";
  static constexpr std::string_view description = "Ascending precedence.";
  static constexpr std::array<std::string_view, 6> texts = {
      "agent", "zone", "enrollment", "inventory", "placement", "manual"};
};

// The OpenAPI component schema name and description of an enumeration.
template <TextEnum E>
constexpr std::string_view enum_schema_name() {
  return EnumText<E>::schema;
}
template <TextEnum E>
constexpr std::string_view enum_schema_description() {
  if constexpr (requires { EnumText<E>::description; }) {
    return EnumText<E>::description;
  } else {
    return {};
  }
}

// Exact reading of a text form; any other text fails with
// "unknown <Name> <quoted text>".
template <TextEnum E>
Result<E> parse_enum(std::string_view text) {
  if (auto v = enum_from_text<E>(text)) return *v;
  std::string message = "unknown ";
  message += EnumText<E>::name;
  message += ' ';
  message += debug_quote(text);
  return fail(std::move(message));
}

Result<AgentKind> parse_agent_kind(std::string_view text);
Result<SpecKind> parse_spec_kind(std::string_view text);
Result<Role> parse_role(std::string_view text);
Result<Sync> parse_agent_sync(std::string_view text);
Result<SyncReason> parse_sync_reason(std::string_view text);
Result<Health> parse_agent_health(std::string_view text);
Result<ChangeSetState> parse_change_set_state(std::string_view text);
Result<TenantState> parse_tenant_state(std::string_view text);
Result<RolloutState> parse_rollout_state(std::string_view text);
Result<ConnectionKind> parse_connection_kind(std::string_view text);
Result<HostKind> parse_host_kind(std::string_view text);

// The agent kind whose section a Settings object of this name holds:
// "telegraf", "elastic-agent", "vector", "logstash", "alloy" map to their
// kind and "tests" to taldrin-agent; every other name to nothing.
std::optional<AgentKind> agent_kind_of_settings_name(std::string_view name);

// Team slugs, connection names: 1 to 63 bytes of a-z, 0-9 and "-", not
// starting with "-".
bool is_valid_dns_label(std::string_view text);

// Label values: at most 256 characters, no control characters (U+0000 to
// U+001F, U+007F to U+009F). The empty text is valid.
bool is_valid_label_text(std::string_view text);

// metadata.name of a spec object: an identifier for Secrets; otherwise 1 to
// 253 bytes of a-z, 0-9, "-" and ".", beginning and ending with a letter or
// digit.
bool is_valid_object_name(SpecKind kind, std::string_view text);

// Secret names: non-empty, only ASCII letters, digits and "_".
bool is_identifier(std::string_view text);

}  // namespace td::core
