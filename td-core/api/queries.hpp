#pragma once
// Query records of list and read requests, and small request bodies, of
// routes whose records have no area of their own here.
//
// Every query record is lenient (keys it does not know are skipped, so one
// query string can feed several records) and every field is optional unless
// a comment says required; what an unset option means is the handler's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
#include "td-core/types/role.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class DiffFormat { json, unified };
enum class MonitorStatus { passed, failed, error, stale, unplaced };
// Which configuration of an agent: the one it should have, the one it was
// served, or the one it reports applied.
enum class ConfigWhich { desired, served, applied };
// A pipeline measure.
enum class Measure { received, sent, discarded, errors, buffer_events, buffer_bytes, utilization };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::DiffFormat> {
  static constexpr std::string_view name = "DiffFormat";
  static constexpr std::string_view schema = "DiffFormat";
  static constexpr std::array<std::string_view, 2> texts = {"json", "unified"};
};
template <>
struct td::core::EnumText<td::api::MonitorStatus> {
  static constexpr std::string_view name = "MonitorStatus";
  static constexpr std::string_view schema = "MonitorStatus";
  static constexpr std::array<std::string_view, 5> texts = {"passed", "failed", "error", "stale",
                                                            "unplaced"};
};
template <>
struct td::core::EnumText<td::api::ConfigWhich> {
  static constexpr std::string_view name = "ConfigWhich";
  static constexpr std::string_view schema = "ConfigWhich";
  static constexpr std::array<std::string_view, 3> texts = {"desired", "served", "applied"};
};
template <>
struct td::core::EnumText<td::api::Measure> {
  static constexpr std::string_view name = "Measure";
  static constexpr std::string_view schema = "Measure";
  static constexpr std::array<std::string_view, 7> texts = {
      "received", "sent", "discarded", "errors", "buffer_events", "buffer_bytes", "utilization"};
};

namespace td::api {

using core::field;
using core::record;

// GET /api/v1/auth/oidc/login
struct OidcLoginQuery {
  std::optional<std::string> return_to;
  static constexpr auto describe() {
    return record<OidcLoginQuery>("OidcLoginQuery", {},
                                  field("return_to", &OidcLoginQuery::return_to));
  }
};

// GET /api/v1/change-sets/{id}/diff
struct ChangeSetDiffQuery {
  std::optional<DiffFormat> format;
  std::optional<bool> rendered;
  static constexpr auto describe() {
    return record<ChangeSetDiffQuery>("ChangeSetDiffQuery", {},
                                      field("format", &ChangeSetDiffQuery::format),
                                      field("rendered", &ChangeSetDiffQuery::rendered));
  }
};

// GET /api/v1/spec/diff; `from` and `to` required.
struct SpecDiffQuery {
  std::string from;
  std::string to;
  std::optional<DiffFormat> format;
  static constexpr auto describe() {
    return record<SpecDiffQuery>("SpecDiffQuery", {}, field("from", &SpecDiffQuery::from),
                                 field("to", &SpecDiffQuery::to),
                                 field("format", &SpecDiffQuery::format));
  }
};

// GET /api/v1/spec/history
struct SpecHistoryQuery {
  std::optional<std::string> path;
  std::optional<core::SpecKind> kind;
  std::optional<std::string> name;
  static constexpr auto describe() {
    return record<SpecHistoryQuery>("SpecHistoryQuery", {}, field("path", &SpecHistoryQuery::path),
                                    field("kind", &SpecHistoryQuery::kind),
                                    field("name", &SpecHistoryQuery::name));
  }
};

// POST /api/v1/connections/{id}/push and /api/v1/targets/{name}/push
struct PushQuery {
  std::optional<bool> dry_run;
  static constexpr auto describe() {
    return record<PushQuery>("PushQuery", {}, field("dry_run", &PushQuery::dry_run));
  }
};

// GET /api/v1/grafana-cloud/destinations; `owner` required.
struct DestinationsQuery {
  std::string owner;
  static constexpr auto describe() {
    return record<DestinationsQuery>("DestinationsQuery", {},
                                     field("owner", &DestinationsQuery::owner));
  }
};

// GET /api/v1/agents/{id}/taps/{tap}
struct TapReadQuery {
  std::optional<std::int32_t> after;
  static constexpr auto describe() {
    return record<TapReadQuery>("TapReadQuery", {}, field("after", &TapReadQuery::after));
  }
};

// GET /api/v1/users
struct UserListQuery {
  std::optional<std::string> q;
  static constexpr auto describe() {
    return record<UserListQuery>("UserListQuery", {}, field("q", &UserListQuery::q));
  }
};

// GET /api/v1/role-bindings
struct RoleBindingListQuery {
  std::optional<core::Uuid> subject_id;
  std::optional<bool> due;
  static constexpr auto describe() {
    return record<RoleBindingListQuery>("RoleBindingListQuery", {},
                                        field("subject_id", &RoleBindingListQuery::subject_id),
                                        field("due", &RoleBindingListQuery::due));
  }
};

// GET /api/v1/agents/history; `field` required.
struct AgentHistoryQuery {
  std::string field_name;
  std::optional<std::int64_t> hours;
  static constexpr auto describe() {
    return record<AgentHistoryQuery>("AgentHistoryQuery", {},
                                     field("field", &AgentHistoryQuery::field_name),
                                     field("hours", &AgentHistoryQuery::hours));
  }
};

// GET /api/v1/agents/summary; `kind` is any text, judged by the handler.
struct AgentSummaryQuery {
  std::optional<std::string> selector;
  std::optional<std::string> kind;
  std::optional<std::string> group_by;
  static constexpr auto describe() {
    return record<AgentSummaryQuery>(
        "AgentSummaryQuery", {}, field("selector", &AgentSummaryQuery::selector),
        field("kind", &AgentSummaryQuery::kind), field("group_by", &AgentSummaryQuery::group_by));
  }
};

// GET /api/v1/targets/{name}
struct TargetSetQuery {
  std::optional<std::string> q;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  static constexpr auto describe() {
    return record<TargetSetQuery>("TargetSetQuery", {}, field("q", &TargetSetQuery::q),
                                  field("offset", &TargetSetQuery::offset),
                                  field("limit", &TargetSetQuery::limit));
  }
};

// GET /api/v1/monitors
struct MonitorListQuery {
  std::optional<std::string> q;
  std::optional<std::string> owner;
  std::optional<std::string> test;
  std::optional<MonitorStatus> status;
  static constexpr auto describe() {
    return record<MonitorListQuery>("MonitorListQuery", {}, field("q", &MonitorListQuery::q),
                                    field("owner", &MonitorListQuery::owner),
                                    field("test", &MonitorListQuery::test),
                                    field("status", &MonitorListQuery::status));
  }
};

// GET /api/v1/platform/audit/events
struct PlatformAuditQuery {
  std::optional<core::Uuid> tenant_id;
  std::optional<std::string> action;
  static constexpr auto describe() {
    return record<PlatformAuditQuery>("PlatformAuditQuery", {},
                                      field("tenant_id", &PlatformAuditQuery::tenant_id),
                                      field("action", &PlatformAuditQuery::action));
  }
};

// GET /api/v1/platform/tenants
struct TenantListQuery {
  std::optional<std::string> q;
  std::optional<std::string> state;
  static constexpr auto describe() {
    return record<TenantListQuery>("TenantListQuery", {}, field("q", &TenantListQuery::q),
                                   field("state", &TenantListQuery::state));
  }
};

// GET /api/v1/rollouts/{id}/agents
struct RolloutAgentsQuery {
  std::optional<std::int32_t> stage;
  static constexpr auto describe() {
    return record<RolloutAgentsQuery>("RolloutAgentsQuery", {},
                                      field("stage", &RolloutAgentsQuery::stage));
  }
};

// GET /api/v1/hosts; `kind` is any text, judged by the handler.
struct HostListQuery {
  std::optional<std::string> selector;
  std::optional<std::string> q;
  std::optional<std::string> kind;
  std::optional<std::string> sort;
  static constexpr auto describe() {
    return record<HostListQuery>("HostListQuery", {}, field("selector", &HostListQuery::selector),
                                 field("q", &HostListQuery::q), field("kind", &HostListQuery::kind),
                                 field("sort", &HostListQuery::sort));
  }
};

// GET /api/v1/labels/values; `key` required.
struct LabelValuesQuery {
  std::string key;
  std::optional<std::string> selector;
  static constexpr auto describe() {
    return record<LabelValuesQuery>("LabelValuesQuery", {}, field("key", &LabelValuesQuery::key),
                                    field("selector", &LabelValuesQuery::selector));
  }
};

// GET /api/v1/agents/{id}/pipeline
struct PipelineQuery {
  std::optional<ConfigWhich> which;
  std::optional<Measure> measure;
  std::optional<std::uint32_t> minutes;
  static constexpr auto describe() {
    return record<PipelineQuery>("PipelineQuery", {}, field("which", &PipelineQuery::which),
                                 field("measure", &PipelineQuery::measure),
                                 field("minutes", &PipelineQuery::minutes));
  }
};

// GET /api/v1/agents/{id}/config; desired when `which` is absent.
struct AgentConfigQuery {
  std::optional<ConfigWhich> which;
  static constexpr auto describe() {
    return record<AgentConfigQuery>("AgentConfigQuery", {},
                                    field("which", &AgentConfigQuery::which));
  }
};

// Body of a role binding review. `expires_at` tells an absent key, null and
// a timestamp apart; what each means is the handler's.
struct BindingReview {
  std::optional<core::Timestamp> review_due;
  core::Tristate<core::Timestamp> expires_at;
  static constexpr auto describe() {
    return record<BindingReview>("BindingReview", {.strict = true},
                                 field("review_due", &BindingReview::review_due),
                                 field("expires_at", &BindingReview::expires_at));
  }
};

// Body of a new API token of a service account (record name `TokenCreate`,
// shared with the enrollment token body).
struct ServiceTokenCreate {
  std::string name;
  std::optional<core::Uuid> service_account_id;
  std::optional<std::vector<core::Role>> roles;
  std::optional<core::Timestamp> expires_at;
  static constexpr auto describe() {
    return record<ServiceTokenCreate>(
        "TokenCreate", {.strict = true}, field("name", &ServiceTokenCreate::name),
        field("service_account_id", &ServiceTokenCreate::service_account_id),
        field("roles", &ServiceTokenCreate::roles),
        field("expires_at", &ServiceTokenCreate::expires_at));
  }
};

// Body of a new platform token: one that acts across tenants, with all of
// its platform administrator's rights, so it takes neither a service
// account nor a role list.
struct PlatformTokenCreate {
  std::string name;
  std::optional<core::Timestamp> expires_at;
  static constexpr auto describe() {
    return record<PlatformTokenCreate>("PlatformTokenCreate", {.strict = true},
                                       field("name", &PlatformTokenCreate::name),
                                       field("expires_at", &PlatformTokenCreate::expires_at));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::BindingReview)
TD_RECORD_EXTERN(td::api::ServiceTokenCreate)
