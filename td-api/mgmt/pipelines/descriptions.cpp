/*
 * Builds the OpenAPI description of two pipeline endpoints, one that returns an agent's
 * configuration graph with metric history and one that ranks agents by a measure. For each, a
 * describe function returns the operation, which points to schemas by name, and a collect function
 * appends the schemas behind those names to the caller's list. The small builders produce the
 * individual schemas, and shared ones such as the metric point serve both endpoints. A new
 * schema_ref therefore needs an entry of the same name in the matching collect function.
 */
#include "td-api/mgmt/pipelines/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/mgmt/published/agent_instance_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_schemas.hpp"
#include "td-core/api/pipelines.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/pipeline_topology.hpp"

namespace td::api::mgmt::pipelines {

namespace {

using namespace openapi;

// For arrays that need no text of their own; where an array has a description, ArraySchema is
// written out directly.
ArraySchema array_of(Schema items) { return ArraySchema{std::move(items), std::nullopt}; }

ObjectSchema agent_pipeline_schema() {
  // The member pointer ties `minutes` to the C++ struct, so renaming that member stops the build.
  // The quoted property names have no such tie and must be kept equal to the serialized names by
  // hand.
  return object_of(
      {{"artifact_hash", or_null(Type::string), false},
       {"which", schema_ref("ConfigWhich")},
       {"topology", schema_ref("PipelineTopology")},
       {"history_status", schema_ref("HistoryStatus")},
       {"measure", schema_ref("Measure")},
       {"minutes", integer_schema(&AgentPipeline::minutes)},
       {"latest_sample_at", or_null(Type::string, "date-time"), false},
       {"history_since",
        or_null(Type::string, "date-time",
                "Only history after the applied transition and a one-minute counter\nwarmup is "
                "included. This avoids attributing old topology to new nodes."),
        false},
       {"series", array_of(schema_ref("ComponentHistory"))}});
}

// `points` uses the same MetricPoint schema as the trend of a ranked agent, so a change to the
// point shape reaches both endpoints.
ObjectSchema component_history_schema() {
  return object_of({{"component_id", typed(Type::string)},
                    {"output", or_null(Type::string), false},
                    {"intentional", or_null(Type::boolean), false},
                    {"points", array_of(schema_ref("MetricPoint"))}});
}

// The values come from the ConfigWhich type, so no list has to be kept up here. The `which` query
// parameter and the `which` property of the answer both refer to this schema.
ObjectSchema config_which_schema() {
  return with_text(enum_schema<ConfigWhich>(), "Which artifact of the agent.");
}

// The meaning of the history states is attached to the reference, not to the shared HistoryStatus
// schema, because it holds for the ranking; AgentPipeline refers to the same schema without this
// text. `total` and `items` can differ: with 35 agents above zero and a limit of 20, the
// documented answer has total 35 and 20 items.
ObjectSchema ranking_schema() {
  return object_of(
      {{"measure", schema_ref("Measure")},
       {"minutes", integer_schema(&AgentPipelineRanking::minutes)},
       {"history_status",
        described_ref("HistoryStatus",
                  "`disabled`: no telemetry store; `unavailable`: the store did not answer; "
                  "`available` otherwise, also when no agent has a value.")},
       {"step_seconds", integer_schema(&AgentPipelineRanking::step_seconds,
                                       "Seconds between the points of a trend.")},
       {"total", integer_schema(&AgentPipelineRanking::total,
                                "Visible agents with a value above zero.")},
       {"items", ArraySchema{schema_ref("RankedAgent"), "Highest value first."}}});
}

// For counters `value` and `trend` have different units. One that grows by a steady 2 per second
// over a 60-minute window has a value of 7200, while its trend points stay at 2. For gauges both
// are peaks.
ObjectSchema ranked_agent_schema() {
  return object_of(
      {{"agent", schema_ref("AgentInstance")},
       {"value", with_text(typed(Type::number, "double"),
                           "Counters: what the window added; gauges: the peak.")},
       {"component_id",
        or_null(Type::string, std::nullopt, "The component with the largest share of the value."),
        false},
       {"component_type", or_null(Type::string), false},
       {"trend", ArraySchema{schema_ref("MetricPoint"),
                             "Per step: counters per second, gauges at their peak."}}});
}


}  // namespace

// Stands outside the unnamed namespace, unlike the builders above, so it can be used beyond this
// source file. Both collect functions here register it as MetricPoint.
ObjectSchema metric_point_schema() {
  return object_of(
      {{"timestamp", typed(Type::string, "date-time")}, {"value", typed(Type::number, "double")}});
}

// Appends four schemas that belong together: the topology refers to components and edges, and a
// component refers to filters. Leaving one out would leave a dangling reference. They are linked
// by name, so the topology can come before the parts it refers to. Entries already in `out` are
// kept.
void add_pipeline_topology_schemas(NamedSchemas& out) {
  out.emplace_back(
      "PipelineTopology",
      object_of({{"components", array_of(schema_ref("PipelineComponent"))},
                 {"edges", array_of(schema_ref("PipelineEdge"))},
                 {"telemetry_interval_seconds",
                  nullable(integer_schema(&core::PipelineTopology::telemetry_interval_seconds,
                                          "The collection interval of the artifact's telemetry; "
                                          "absent: the\nartifact sends none.")),
                  false}}));
  // The texts on `id` and `section` give the Vector and Telegraf wording side by side, since one
  // schema serves the components of both.
  out.emplace_back(
      "PipelineComponent",
      object_of({{"id", with_text(typed(Type::string),
                                  "The component's native id (Vector) or plugin alias (Telegraf).")},
                 {"section", with_text(typed(Type::string),
                                       "sources, transforms or sinks (Vector); inputs, processors,\n"
                                       "aggregators or outputs (Telegraf).")},
                 {"component_type", typed(Type::string)},
                 {"instance_key", or_null(Type::string), false},
                 {"managed", with_text(typed(Type::boolean), "Rendered by Taldrin for its own diagnostics.")},
                 {"filters",
                  ArraySchema{schema_ref("PipelineFilter"),
                              "Telegraf: the plugin's metric filters, which narrow the edges into\n"
                              "and out of it."},
                  false}}));
  out.emplace_back("PipelineEdge", object_of({{"source", typed(Type::string)},
                                              {"target", typed(Type::string)},
                                              {"output", or_null(Type::string), false}}));
  // The text after the field list describes the object as a whole; the three schemas above have
  // descriptions on single fields at most.
  out.emplace_back(
      "PipelineFilter",
      object_of({{"option", with_text(typed(Type::string),
                                      "namepass, namedrop, fieldpass, fielddrop, tagpass, tagdrop,\n"
                                      "taginclude, tagexclude or metricpass.")},
                 {"patterns", array_of(typed(Type::string))}},
                "A Telegraf metric filter of a plugin: its option and patterns\n"
                "(`key=pattern|…` for tag filters)."));
}

// `id` is the one required parameter, being part of the path; the other three are optional query
// parameters.
Operation describe_get_agent_pipeline_operation() {
  Parameter id{.name = "id",
               .location = ParameterLocation::path,
               .required = true,
               .description = std::nullopt,
               .schema = typed(Type::string)};
  Parameter which{.name = "which",
                  .location = ParameterLocation::query,
                  .required = false,
                  .description = std::nullopt,
                  .schema = schema_ref("ConfigWhich")};
  Parameter measure{.name = "measure",
                    .location = ParameterLocation::query,
                    .required = false,
                    .description = std::nullopt,
                    .schema = schema_ref("Measure")};
  // With a step of 15 seconds the default of 15 minutes spans 60 steps, and the longest window of
  // 60 minutes spans 240. Range, default and step are stated as text, so a change to the query's
  // limits has to be repeated here.
  Parameter minutes{
      .name = "minutes",
      .location = ParameterLocation::query,
      .required = false,
      .description = "History window in minutes: 5 to 60; default 15. Step is 15 seconds.",
      .schema = integer_schema(&PipelineQuery::minutes)};
  // The answers are listed by status, so both causes of a 400 share one description, each led by
  // its problem code. The 404 takes its name from not_found_response() instead of repeating it,
  // which keeps the reference in step with the shared response.
  return {.id = "getAgentPipeline",
          .summary =
              "Configuration graph of a Vector, Telegraf, Logstash, Elastic Agent or Alloy "
              "instance with optional component metrics history.",
          .parameters = {std::move(id), std::move(which), std::move(measure), std::move(minutes)},
          .responses = {{"200", response_with("Native topology without configuration values or "
                                              "credentials. History is restricted to the current "
                                              "applied topology and authenticated agent.",
                                              "application/json", schema_ref("AgentPipeline"))},
                        {"400", problem_response(
                                    "`pipeline.kind`: the instance is of a kind without "
                                    "pipeline graphs (only Vector, Telegraf, Logstash, Elastic "
                                    "Agent and Alloy have them);\n"
                                    "`pipeline.size`: the graph has more than 500 components; "
                                    "inspect the native configuration.")},
                        {"404", response_ref(not_found_response().first)}}};
}

// Covers the schemas named by the operation and, through AgentPipeline, the ones nested in it:
// topology, history status, measure and component history with its points. The problem schemas are
// added for the error answers; the ranking operation describes no error answer and its collector
// does not add them.
void collect_get_agent_pipeline_schemas(NamedSchemas& out) {
  out.emplace_back("AgentPipeline", agent_pipeline_schema());
  out.emplace_back("ConfigWhich", config_which_schema());
  add_pipeline_topology_schemas(out);
  out.emplace_back("HistoryStatus", history_status_schema());
  out.emplace_back("Measure", measure_schema());
  out.emplace_back("ComponentHistory", component_history_schema());
  out.emplace_back("MetricPoint", metric_point_schema());
  add_problem_schemas(out);
}

// All parameters are optional in their wording, with defaults for measure, window, kind and limit
// given as text. The window may reach 1440 minutes, a full day, against 60 for the history of a
// single agent. The `measure` text matters most to clients: counters rank by growth and gauges by
// their peak, so results for different measures are not comparable.
Operation describe_rank_agent_pipelines_operation() {
  return {
      .id = "rankAgentPipelines",
      .summary =
          "Vector, Telegraf and Logstash agents ranked by a component measure over a window.",
      .parameters = {query_parameter(
                         "measure", schema_ref("Measure"),
                         "Default `errors`. Counters (`received`, `sent`, `discarded`, `errors`) "
                         "rank by what the window added, `discarded` without intended discards "
                         "such as filters; gauges (`buffer_events`, `buffer_bytes`, "
                         "`utilization`) by their peak of a component in the window."),
                     query_parameter("minutes", integer_schema(&PipelineRankingQuery::minutes),
                                     "Window in minutes: 5 to 1440; default 60."),
                     query_parameter("kind", schema_ref("TelemetryKind"),
                                     "Only agents of this kind; default all three."),
                     query_parameter("selector", typed(Type::string),
                                     "Label selector, short form (e.g. `stage in "
                                     "(prod),zone~=dmz-*,!decommissioned`)."),
                     query_parameter("limit", integer_schema(&PipelineRankingQuery::limit),
                                     "Agents returned: 1 to 100; default 20.")},
      .responses = {
          {"200", response_with("The visible agents with the highest values, each with "
                                "its leading component and trend.",
                                "application/json", schema_ref("AgentPipelineRanking"))}}};
}

// Measure, HistoryStatus and MetricPoint are also added by the other collector; both call the same
// builders, so the definitions under a shared name agree. Any change to these should be made in
// the builder, not in one collector.
void collect_rank_agent_pipelines_schemas(NamedSchemas& out) {
  out.emplace_back("AgentPipelineRanking", ranking_schema());
  out.emplace_back("Measure", measure_schema());
  out.emplace_back("HistoryStatus", history_status_schema());
  out.emplace_back("RankedAgent", ranked_agent_schema());
  // A ranked agent embeds the full agent instance, so its schema is taken from the published
  // module rather than described again here.
  out.emplace_back("AgentInstance", published::describe_agent_instance_schema());
  // Adds the further schemas that come with the agent instance. The list is a temporary owned by
  // this loop, so its entries can be moved out.
  for (auto& pair : published::collect_agent_instance_schemas()) out.push_back(std::move(pair));
  out.emplace_back("MetricPoint", metric_point_schema());
  // The document holds the enumeration the `kind` parameter refers to.
  out.push_back(named_enum_schema<TelemetryKind>());
}

}  // namespace td::api::mgmt::pipelines
