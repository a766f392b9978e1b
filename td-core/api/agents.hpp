#pragma once
// Records of the agent fleet API: the agent list's filters, the bodies that
// act on agents, their answers, and the small shared forms of agent reports
// and list pages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/api/desktop_holder.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class AgentActionType { settings, upgrade, request_diagnostics };
enum class AgentBulkAction { approve, quarantine, release, forget };
// Query values: the level of an agent's log lines, and the agent kinds whose
// pipelines are listed (its own set, not a check on AgentKind).
enum class AgentLogLevel { error, warn, info, debug, trace };
enum class PipelineAgentKind { vector, telegraf, logstash };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::AgentActionType> {
  static constexpr std::string_view name = "AgentActionType";
  static constexpr std::string_view schema = "AgentActionType";
  static constexpr std::array<std::string_view, 3> texts = {"SETTINGS", "UPGRADE",
                                                            "REQUEST_DIAGNOSTICS"};
};
template <>
struct td::core::EnumText<td::api::AgentBulkAction> {
  static constexpr std::string_view name = "AgentBulkAction";
  static constexpr std::string_view schema = "AgentBulkAction";
  static constexpr std::array<std::string_view, 4> texts = {"approve", "quarantine", "release",
                                                            "forget"};
};

template <>
struct td::core::EnumText<td::api::AgentLogLevel> {
  static constexpr std::string_view name = "AgentLogLevel";
  static constexpr std::string_view schema = "AgentLogLevel";
  static constexpr std::array<std::string_view, 5> texts = {"ERROR", "WARN", "INFO", "DEBUG",
                                                            "TRACE"};
};
template <>
struct td::core::EnumText<td::api::PipelineAgentKind> {
  static constexpr std::string_view name = "PipelineAgentKind";
  static constexpr std::string_view schema = "PipelineAgentKind";
  static constexpr std::array<std::string_view, 3> texts = {"vector", "telegraf", "logstash"};
};

namespace td::api {

using core::field;
using core::record;

// ---------------------------------------------------------------------------
// Queries

// Filters of the agent list and its facet counts. Comma-separated filters
// arrive as one text; splitting and checking them is the handler's work.
struct AgentFilterQuery {
  std::optional<std::string> selector;
  std::optional<std::string> q;  // part of the host name or the agent id
  std::optional<std::string> kind;
  std::optional<std::string> health;
  std::optional<std::string> sync;
  std::optional<std::string> sync_reason;
  std::optional<std::string> version;
  std::optional<std::int64_t> desired_revision;
  std::optional<std::int64_t> applied_revision;
  std::optional<bool> pending_approval;
  static constexpr auto describe() {
    return record<AgentFilterQuery>(
        "AgentFilterQuery", {}, field("selector", &AgentFilterQuery::selector),
        field("q", &AgentFilterQuery::q), field("kind", &AgentFilterQuery::kind),
        field("health", &AgentFilterQuery::health), field("sync", &AgentFilterQuery::sync),
        field("sync_reason", &AgentFilterQuery::sync_reason),
        field("version", &AgentFilterQuery::version),
        field("desired_revision", &AgentFilterQuery::desired_revision),
        field("applied_revision", &AgentFilterQuery::applied_revision),
        field("pending_approval", &AgentFilterQuery::pending_approval));
  }
};

// The agent list's sort: a field name, "-" before it for descending.
struct AgentSortQuery {
  std::optional<std::string> sort;
  static constexpr auto describe() {
    return record<AgentSortQuery>("AgentSortQuery", {}, field("sort", &AgentSortQuery::sort));
  }
};

// One agent's log lines: of one level, and of one plugin instance.
struct AgentLogQuery {
  std::optional<AgentLogLevel> level;
  std::optional<std::string> instance_key;
  static constexpr auto describe() {
    return record<AgentLogQuery>("AgentLogQuery", {}, field("level", &AgentLogQuery::level),
                                 field("instance_key", &AgentLogQuery::instance_key));
  }
};

// ---------------------------------------------------------------------------
// Bodies

// An action queued for one agent; `data` is any object, kept in key order,
// and its keys are checked by the handler.
struct ActionBody {
  AgentActionType type = AgentActionType::settings;
  boost::json::object data;
  static constexpr auto describe() {
    return record<ActionBody>("ActionBody", {.strict = true}, field("type", &ActionBody::type),
                              field("data", &ActionBody::data).defaulted());
  }
};

struct QuarantineBody {
  std::string reason;
  static constexpr auto describe() {
    return record<QuarantineBody>("QuarantineBody", {.strict = true},
                                  field("reason", &QuarantineBody::reason));
  }
};

// Draining a test runner (DrainAgentRequest in the API description).
struct DrainBody {
  std::optional<std::string> reason;
  static constexpr auto describe() {
    return record<DrainBody>("DrainBody", {.strict = true},
                             field("reason", &DrainBody::reason).defaulted());
  }
};

// Manual labels set on the host when its agent is approved.
struct ApproveBody {
  std::map<std::string, std::string> labels;
  static constexpr auto describe() {
    return record<ApproveBody>("ApproveBody", {.strict = true},
                               field("labels", &ApproveBody::labels).defaulted());
  }
};

struct AgentBulk {
  AgentBulkAction action = AgentBulkAction::approve;
  std::vector<core::Uuid> ids;        // 1 to 1000, counted by the handler
  std::optional<std::string> reason;  // required by the handler for quarantine
  static constexpr auto describe() {
    return record<AgentBulk>("AgentBulk", {.strict = true}, field("action", &AgentBulk::action),
                             field("ids", &AgentBulk::ids), field("reason", &AgentBulk::reason));
  }
};

// ---------------------------------------------------------------------------
// Answers

// One action queued for an Elastic agent, with its delivery and
// acknowledgement; absent times and errors are written as null.
struct AgentAction {
  core::Uuid id;
  std::string type;
  boost::json::value data;
  core::Timestamp created_at;
  std::optional<core::Timestamp> delivered_at;
  std::optional<core::Timestamp> acked_at;
  std::optional<std::string> ack_error;
  static constexpr auto describe() {
    return record<AgentAction>(
        "AgentAction", {}, field("id", &AgentAction::id), field("type", &AgentAction::type),
        field("data", &AgentAction::data), field("created_at", &AgentAction::created_at),
        field("delivered_at", &AgentAction::delivered_at),
        field("acked_at", &AgentAction::acked_at), field("ack_error", &AgentAction::ack_error));
  }
};

// "draining" while the agent still holds work, "drained" once it holds none.
enum class DrainState { draining, drained };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::DrainState> {
  static constexpr std::string_view name = "DrainState";
  static constexpr std::string_view schema = "DrainState";
  static constexpr std::array<std::string_view, 2> texts = {"draining", "drained"};
};

namespace td::api {

struct AgentDrainState {
  DrainState state = DrainState::draining;
  core::Timestamp since;
  std::optional<std::string> reason;
  std::int64_t holds = 0;  // suite-run cases and exploration sessions still held
  friend bool operator==(const AgentDrainState&, const AgentDrainState&) = default;
  static constexpr auto describe() {
    return record<AgentDrainState>("AgentDrainState", {}, field("state", &AgentDrainState::state),
                                   field("since", &AgentDrainState::since),
                                   field("reason", &AgentDrainState::reason),
                                   field("holds", &AgentDrainState::holds));
  }
};

// The agent list's page: the count of every matching agent before the rows.
template <class Row>
struct AgentPage {
  std::int64_t total = 0;
  std::vector<Row> items;
  std::optional<std::string> next_cursor;  // null on the last page
  static constexpr auto describe() {
    return record<AgentPage>("AgentPage", {}, field("total", &AgentPage::total),
                             field("items", &AgentPage::items),
                             field("next_cursor", &AgentPage::next_cursor));
  }
};

// One value of a faceted field with its number of agents.
struct FacetValue {
  std::string value;
  std::int64_t count = 0;
  friend bool operator==(const FacetValue&, const FacetValue&) = default;
  static constexpr auto describe() {
    return record<FacetValue>("FacetValue", {}, field("value", &FacetValue::value),
                              field("count", &FacetValue::count));
  }
};

// Per faceted field (in ascending order of the names), its values among
// the agents that match every filter but the field's own, most first.
struct AgentFacets {
  std::map<std::string, std::vector<FacetValue>> facets;
  static constexpr auto describe() {
    return record<AgentFacets>("AgentFacets", {}, field("facets", &AgentFacets::facets));
  }
};

// One group of the summary: each grouping key's value (null where the
// agents have none) and the number of agents with those values.
struct AgentGroup {
  std::map<std::string, std::optional<std::string>> key;
  std::int64_t count = 0;
  friend bool operator==(const AgentGroup&, const AgentGroup&) = default;
  static constexpr auto describe() {
    return record<AgentGroup>("AgentGroup", {}, field("key", &AgentGroup::key),
                              field("count", &AgentGroup::count));
  }
};

struct AgentSummary {
  std::int64_t total = 0;
  std::vector<AgentGroup> groups;  // largest first
  static constexpr auto describe() {
    return record<AgentSummary>("AgentSummary", {}, field("total", &AgentSummary::total),
                                field("groups", &AgentSummary::groups));
  }
};

// The agents in each state at one sample time; states without agents are
// left out.
struct AgentHistoryPoint {
  core::Timestamp ts;
  std::map<std::string, std::int64_t> counts;
  friend bool operator==(const AgentHistoryPoint&, const AgentHistoryPoint&) = default;
  static constexpr auto describe() {
    return record<AgentHistoryPoint>("AgentHistoryPoint", {},
                                     field("ts", &AgentHistoryPoint::ts),
                                     field("counts", &AgentHistoryPoint::counts));
  }
};

struct AgentHistory {
  std::string field_name;  // "health" or "sync"
  core::Timestamp start;
  core::Timestamp end;
  std::int64_t step_seconds = 0;
  std::vector<AgentHistoryPoint> points;  // start, start + step, ..., end
  static constexpr auto describe() {
    return record<AgentHistory>(
        "AgentHistory", {}, field("field", &AgentHistory::field_name),
        field("start", &AgentHistory::start), field("end", &AgentHistory::end),
        field("step_seconds", &AgentHistory::step_seconds), field("points", &AgentHistory::points));
  }
};

// One recorded change of an agent's health, sync, version or applied
// artifact; `detail` is null when none was stored.
struct AgentStatusEvent {
  core::Timestamp ts;
  std::string field_name;
  std::optional<std::string> from;
  std::string to;
  boost::json::value detail;
  static constexpr auto describe() {
    return record<AgentStatusEvent>(
        "AgentStatusEvent", {}, field("ts", &AgentStatusEvent::ts),
        field("field", &AgentStatusEvent::field_name), field("from", &AgentStatusEvent::from),
        field("to", &AgentStatusEvent::to), field("detail", &AgentStatusEvent::detail));
  }
};

// One log line an agent reported; `attributes` is {} when none were stored.
struct AgentLogEntry {
  core::Timestamp ts;
  std::string level;
  std::string source;
  std::optional<std::string> instance_key;
  std::string message;
  boost::json::object attributes;
  static constexpr auto describe() {
    return record<AgentLogEntry>(
        "AgentLogEntry", {}, field("ts", &AgentLogEntry::ts),
        field("level", &AgentLogEntry::level), field("source", &AgentLogEntry::source),
        field("instance_key", &AgentLogEntry::instance_key),
        field("message", &AgentLogEntry::message),
        field("attributes", &AgentLogEntry::attributes));
  }
};

// The state an Elastic agent last reported of one component (unit_id "")
// or of one unit of it.
struct AgentComponent {
  std::string component_id;
  std::string unit_id;
  std::optional<std::string> unit_type;  // "input" or "output" as reported
  std::string state;
  std::optional<std::string> message;
  core::Timestamp updated_at;
  static constexpr auto describe() {
    return record<AgentComponent>(
        "AgentComponent", {}, field("component_id", &AgentComponent::component_id),
        field("unit_id", &AgentComponent::unit_id), field("unit_type", &AgentComponent::unit_type),
        field("state", &AgentComponent::state), field("message", &AgentComponent::message),
        field("updated_at", &AgentComponent::updated_at));
  }
};

// One pod of a workload in the connector's report.
struct ReportPod {
  std::string name;
  std::string uid;
  bool ready = false;
  std::int64_t restarts = 0;
  static constexpr auto describe() {
    return record<ReportPod>("ReportPod", {}, field("name", &ReportPod::name),
                             field("uid", &ReportPod::uid), field("ready", &ReportPod::ready),
                             field("restarts", &ReportPod::restarts));
  }
};

// Agents counted in the desired configurations and in the applied ones.
struct DeliveryCounts {
  std::uint32_t desired = 0;
  std::uint32_t applied = 0;
  friend bool operator==(const DeliveryCounts&, const DeliveryCounts&) = default;
  static constexpr auto describe() {
    return record<DeliveryCounts>("DeliveryCounts", {}, field("desired", &DeliveryCounts::desired),
                                  field("applied", &DeliveryCounts::applied));
  }
};

}  // namespace td::api
