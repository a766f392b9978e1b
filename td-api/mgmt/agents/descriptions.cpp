/*
 * Builds the OpenAPI operations of the agent read routes and the component schemas their answers
 * refer to. Each operation here is put together by read_operation, and per_agent then adds the 404
 * of the routes that address one agent. Answers and some parameters point at schemas by component
 * name alone, so a name used in an operation has to match, letter for letter, the one registered
 * by its collect function. The functions share no mutable state: parameters and schemas are built
 * afresh on a call and moved into the result.
 */
#include "td-api/mgmt/agents/descriptions.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "td-api/mgmt/previews/descriptions.hpp"
#include "td-api/mgmt/published/agent_instance_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/api/queries.hpp"

namespace td::api::mgmt::agents {

namespace {

using namespace openapi;

// The path parameter `id` of the routes whose documentation calls it a
// plain string.
Parameter id_text_parameter() {
  // Starts from the shared `id` parameter and replaces just its schema, so everything else about
  // it stays as on the other routes.
  Parameter id = id_parameter();
  id.schema = typed(Type::string);
  return id;
}

std::vector<Parameter> page_params() { return page_query_parameters(); }

// Shared by the list, facet and summary operations, so the selector syntax reads the same in all
// three.
constexpr std::string_view SELECTOR_TEXT =
    "Label selector, short form (e.g. `stage in (prod),zone~=dmz-*,!decommissioned`).";
constexpr std::string_view KIND_TEXT = "Kinds (`AgentKind`), comma-separated.";

// The filters of the agent list and of its facet counts.
std::vector<Parameter> filter_params() {
  // The state, kind and version filters are strings because they take several values separated by
  // commas; the revision and approval filters take a single typed value. The list and the facets
  // both use this set, so a filter added here is documented for both.
  return {
      query_parameter("selector", typed(Type::string), std::string(SELECTOR_TEXT)),
      query_parameter("q", typed(Type::string), "Part of the host name or the agent id."),
      query_parameter("kind", typed(Type::string), std::string(KIND_TEXT)),
      query_parameter("health", typed(Type::string), "Health values (`Health`), comma-separated."),
      query_parameter("sync", typed(Type::string), "Sync values (`Sync`), comma-separated."),
      query_parameter("sync_reason", typed(Type::string),
                  "Reasons of `out_of_sync` (`SyncReason`), comma-separated."),
      query_parameter("version", typed(Type::string), "Versions, comma-separated."),
      query_parameter("desired_revision", typed(Type::integer, "int64")),
      query_parameter("applied_revision", typed(Type::integer, "int64")),
      query_parameter("pending_approval", typed(Type::boolean)),
  };
}

// The schema is a reference by name, not a copy. `component` must therefore be registered by the
// route's collect function, or the document points at nothing.
Response json_answer(std::string text, std::string_view component) {
  return response_with(std::move(text), "application/json", schema_ref(component));
}

// `answer_text` describes the 200 response and `answer` names its component; the optional
// `summary` describes the operation itself. The responses are assigned as a whole with just the
// 200, so further ones such as per_agent's 404 have to be added to the returned operation.
Operation read_operation(std::string id, std::string answer_text, std::string_view answer,
                         std::vector<Parameter> parameters,
                         std::optional<std::string> summary = std::nullopt) {
  Operation op{.id = std::move(id), .summary = std::move(summary)};
  op.parameters = std::move(parameters);
  op.responses = {{"200", json_answer(std::move(answer_text), answer)}};
  return op;
}

// A route of one agent also answers 404 for an agent the caller cannot see.
Operation per_agent(Operation op) {
  // Only the component name, the first half of the pair, is used: the 404 refers to the shared
  // not-found response instead of repeating its body here.
  op.responses.emplace("404", response_ref(not_found_response().first));
  return op;
}

// The values appear in the document in the order given by the caller.
ObjectSchema string_enum(std::initializer_list<std::string_view> values,
                         std::optional<std::string> text = std::nullopt) {
  ObjectSchema s = typed(Type::string);
  s.description = std::move(text);
  for (auto value : values) s.enumeration.emplace_back(value);
  return s;
}

// An object of any member names whose values have the given schema.
ObjectSchema map_of(Schema values, std::optional<std::string> text = std::nullopt) {
  // Two constraints make the map: `property_names` requires nothing of a name beyond being a
  // string, and `additional_properties` applies `values` to each member, since no member is listed
  // by name.
  ObjectSchema s;
  s.description = std::move(text);
  s.property_names = typed(Type::string);
  s.additional_properties = std::move(values);
  return s;
}

// Clearing the type list leaves a schema without a type, which in JSON Schema admits any value,
// null included.
ObjectSchema any_value() {
  ObjectSchema s;
  s.types.clear();
  return s;
}

ObjectSchema agent_summary_schema() {
  return object_of({{"total", typed(Type::integer, "int64")},
                    {"groups", ArraySchema{schema_ref("AgentGroup"), std::nullopt}}});
}

// Key values may be null because an agent need not have a value for what it is grouped by: a host
// without the requested label gives a null there, and such agents form a group of their own.
ObjectSchema agent_group_schema() {
  return object_of({{"key", map_of(or_null(Type::string))},
                    {"count", typed(Type::integer, "int64")}},
                   "Agents with these values of the `group_by` keys.");
}

// The outer map is keyed by field name and each entry is a list, so the order of the values, most
// first, survives in JSON, which an object keyed by value would not promise.
ObjectSchema agent_facets_schema() {
  return object_of(
      {{"facets",
        map_of(ArraySchema{schema_ref("FacetValue"), std::nullopt},
               "`kind`, `health`, `sync`, `sync_reason`, `version`, `desired_revision`, "
               "`applied_revision` and `pending_approval` (`true`, `false`), each value with its "
               "count, most first.")}},
      "Per field, the agents with each of its values among those matching the\n"
      "other filters: a field's own filter is left out, so its other values\n"
      "show what choosing them adds.");
}

// `value` is text for every field, so `pending_approval` comes as `true` or `false` in quotes and
// not as a JSON boolean.
ObjectSchema facet_value_schema() {
  return object_of({{"value", typed(Type::string)}, {"count", typed(Type::integer, "int64")}});
}

// `start` and `end` are themselves sample times, 144 steps apart. A 72 hour window has
// `step_seconds` 1800, since 259200 / 144 = 1800.
ObjectSchema agent_history_schema() {
  return object_of({
      {"field", typed(Type::string)},
      {"start", typed(Type::string, "date-time")},
      {"end", typed(Type::string, "date-time")},
      {"step_seconds", typed(Type::integer, "int64")},
      {"points", ArraySchema{schema_ref("AgentHistoryPoint"),
                             "History of currently enrolled, authorized agents; forgotten agents "
                             "are excluded."}},
  });
}

// `counts` maps a state's name to its number of agents. States are not listed as members because a
// state without agents at that time is simply absent, and the object may be empty.
ObjectSchema agent_history_point_schema() {
  ObjectSchema counts;
  counts.additional_properties = typed(Type::integer, "int64");
  return object_of({{"ts", typed(Type::string, "date-time")}, {"counts", std::move(counts)}});
}

ObjectSchema agent_status_event_page_schema() { return page_of("AgentStatusEvent"); }

// `detail` is left open since its shape depends on the event: for a render failure it may hold an
// `error` text and a `diagnostics` list, which apply_render_failure reads.
ObjectSchema agent_status_event_schema() {
  return object_of({{"ts", typed(Type::string, "date-time")},
                    {"field", schema_ref("StatusField")},
                    {"from", or_null(Type::string), false},
                    {"to", typed(Type::string)},
                    {"detail", any_value()}});
}

ObjectSchema agent_log_page_schema() { return page_of("AgentLogEntry"); }

// `level` is a plain string here although the route's filter refers to `LogLevel`, so the schema
// does not limit the levels an entry may show to those one can filter by.
ObjectSchema agent_log_entry_schema() {
  return object_of({{"ts", typed(Type::string, "date-time")},
                    {"level", typed(Type::string)},
                    {"source", typed(Type::string)},
                    {"instance_key", or_null(Type::string), false},
                    {"message", typed(Type::string)},
                    {"attributes", typed(Type::object)}});
}

ObjectSchema log_level_schema() {
  ObjectSchema s = typed(Type::string);
  // The values come from the enum's own text table, so a level added to AgentLogLevel shows up in
  // the document without an edit here.
  for (auto text : core::EnumText<api::AgentLogLevel>::texts) s.enumeration.emplace_back(text);
  return s;
}

// One schema covers two kinds of row, a component and a unit within it. `unit_id` is not nullable,
// so readers must test for an empty string, not for null, to recognize the component's own row.
ObjectSchema agent_component_schema() {
  return object_of({{"component_id", typed(Type::string)},
                    {"unit_id", typed(Type::string)},
                    // As the agent reported it: a unit's type, or on a
                    // component's own row the component's.
                    {"unit_type",
                     or_null(Type::string, {},
                             "A unit's type, `input` or `output`; on the component's own row "
                             "(`unit_id` empty) the component's type as reported, e.g. "
                             "`filestream`."),
                     false},
                    {"state", typed(Type::string)},
                    {"message", or_null(Type::string), false},
                    {"updated_at", typed(Type::string, "date-time")}});
}

ObjectSchema agent_component_items_schema() {
  return object_of({{"items", ArraySchema{schema_ref("AgentComponent"), std::nullopt}}},
                   "An unpaginated list (bounded by configuration).");
}

// These names are written out, unlike those of log_level_schema, so a new artifact choice has to
// be added here by hand.
ObjectSchema config_which_schema() {
  return string_enum({"desired", "served", "applied"}, "Which artifact of the agent.");
}

}  // namespace

Operation describe_list_agents_operation() {
  std::vector<Parameter> parameters;
  // The text spells out an order that the store's sort columns carry out, so both must change
  // together. For versions, 1.9 comes before 1.10 because the second components compare as 9 < 10,
  // where plain text order would put 1.10 first.
  parameters.push_back(query_parameter(
      "sort", typed(Type::string),
      "Order (see Conventions): `external_id`, `host_name`, `kind`, `health`, `sync`, "
      "`version`, `applied_revision` (`applied.revision`) or `last_seen_at`; default "
      "`external_id`. Health ascends by severity (`healthy`, `pending`, `degraded`, "
      "`not_reporting`, `failed`), sync likewise (`in_sync`, `updating`, `out_of_sync`, "
      "`render_error`), so descending lists the worst first. Versions compare per dot-separated "
      "component by its leading digits as a number (none: below 0; 1.9 < 1.10 < 1.40), then as "
      "text."));
  // Moving out of the elements is fine: the temporary vector lives until the loop ends and nobody
  // else holds it. The parameters end up as sort, then filters, then paging.
  for (auto& p : filter_params()) parameters.push_back(std::move(p));
  for (auto& p : page_params()) parameters.push_back(std::move(p));
  return read_operation("listAgents", "Agent instances visible to the caller.", "AgentPage",
                        std::move(parameters));
}

// Takes just the selector and kind filters of the list; the other filter fields are not offered
// here.
Operation describe_agent_summary_operation() {
  return read_operation(
      "agentSummary", "Counts grouped as requested.", "AgentSummary",
      {query_parameter("selector", typed(Type::string), std::string(SELECTOR_TEXT)),
       query_parameter("kind", typed(Type::string), std::string(KIND_TEXT)),
       query_parameter("group_by", typed(Type::string),
                   "Grouping keys (health, sync, version, desired_revision, applied_revision, or "
                   "label keys).")});
}

// The 145 sample times are 144 equal steps plus the starting point. `field` has no default,
// whereas an absent `hours` means 24.
Operation describe_agent_history_operation() {
  return read_operation(
      "agentHistory", "State counts at up to 145 sample times. Forgotten agents are excluded.",
      "AgentHistory",
      {query_parameter("field", typed(Type::string), "State dimension: health or sync.", true),
       query_parameter("hours", typed(Type::integer, "int64"),
                   "Window in hours: 24, 72 or 168 (default 24).")},
      "Historical state counts of the currently visible fleet, limited by status-event "
      "retention.");
}

// Uses the list's filters without its sort and paging, since the counts cover all matching agents
// and not one page.
Operation describe_agent_facets_operation() {
  return read_operation("agentFacets", "Counts per field and value.", "AgentFacets",
                        filter_params(),
                        "The counts behind the agents list's filters, in one pass.");
}

Operation describe_get_agent_operation() {
  return per_agent(read_operation("getAgent", "Agent instance.", "AgentInstance", {id_parameter()}));
}

Operation describe_list_agent_events_operation() {
  std::vector<Parameter> parameters{id_parameter()};
  for (auto& p : page_params()) parameters.push_back(std::move(p));
  return per_agent(read_operation("listAgentEvents", "Status transitions, newest first.",
                                  "AgentStatusEventPage", std::move(parameters)));
}

// `level` refers to the `LogLevel` component, which collect_list_agent_logs_schemas has to
// register along with the answer's schemas.
Operation describe_list_agent_logs_operation() {
  std::vector<Parameter> parameters{id_text_parameter(),
                                    query_parameter("level", schema_ref("LogLevel")),
                                    query_parameter("instance_key", typed(Type::string))};
  for (auto& p : page_params()) parameters.push_back(std::move(p));
  return per_agent(read_operation("listAgentLogs",
                                  "Log entries reported by the agent (Telegraf heartbeat logs).",
                                  "AgentLogPage", std::move(parameters)));
}

Operation describe_list_agent_components_operation() {
  return per_agent(read_operation("listAgentComponents", "Elastic Agent component and unit state.",
                                  "Items_AgentComponent", {id_parameter()}));
}

Operation describe_get_agent_config_operation() {
  return per_agent(read_operation("getAgentConfig", "Rendered artifact.", "RenderedArtifact",
                                  {id_text_parameter(), query_parameter("which",
                                                                    schema_ref("ConfigWhich"))},
                                  "Rendered config of the agent (secrets masked)."));
}

void collect_list_agents_schemas(NamedSchemas& out) { published::add_agent_page_schemas(out); }

// No problem schemas are added, as the operation documents nothing but its 200 answer; the
// collectors for one agent's events, logs and components add them for the 404.
void collect_agent_summary_schemas(NamedSchemas& out) {
  out.emplace_back("AgentSummary", agent_summary_schema());
  out.emplace_back("AgentGroup", agent_group_schema());
}

void collect_agent_history_schemas(NamedSchemas& out) {
  out.emplace_back("AgentHistory", agent_history_schema());
  out.emplace_back("AgentHistoryPoint", agent_history_point_schema());
}

void collect_agent_facets_schemas(NamedSchemas& out) {
  out.emplace_back("AgentFacets", agent_facets_schema());
  out.emplace_back("FacetValue", facet_value_schema());
}

void collect_get_agent_schemas(NamedSchemas& out) {
  // The instance's own schema is registered under the name the operation refers to; the loop after
  // it adds the schemas nested inside.
  out.emplace_back("AgentInstance", published::describe_agent_instance_schema());
  for (auto& pair : published::collect_agent_instance_schemas()) out.push_back(std::move(pair));
  add_problem_schemas(out);
}

void collect_list_agent_events_schemas(NamedSchemas& out) {
  out.emplace_back("AgentStatusEventPage", agent_status_event_page_schema());
  out.emplace_back("AgentStatusEvent", agent_status_event_schema());
  // These are the fields whose transitions are recorded as events. The history route accepts just
  // two of them, `health` and `sync`.
  out.emplace_back("StatusField", string_enum({"health", "sync", "version", "applied"}));
  add_problem_schemas(out);
}

void collect_list_agent_logs_schemas(NamedSchemas& out) {
  out.emplace_back("AgentLogPage", agent_log_page_schema());
  out.emplace_back("AgentLogEntry", agent_log_entry_schema());
  out.emplace_back("LogLevel", log_level_schema());
  add_problem_schemas(out);
}

void collect_list_agent_components_schemas(NamedSchemas& out) {
  out.emplace_back("AgentComponent", agent_component_schema());
  out.emplace_back("Items_AgentComponent", agent_component_items_schema());
  add_problem_schemas(out);
}

// The artifact's schemas come from the previews' collector, so that `RenderedArtifact` is
// described in one place; only the `which` parameter's values are added here.
void collect_get_agent_config_schemas(NamedSchemas& out) {
  previews::collect_rendered_artifact_schemas(out);
  out.emplace_back("ConfigWhich", config_which_schema());
}

}  // namespace td::api::mgmt::agents
