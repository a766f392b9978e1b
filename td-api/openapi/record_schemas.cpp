/*
 * Builds the JSON Schema objects that the OpenAPI document lists for exploration sessions,
 * Telegraf parsing, taps, bulk actions and waiting suite cases. A schema function returns a new
 * value and points to other records by name through schema_ref, so such a name resolves once its
 * schema is registered in the same document. The add_ functions append name and schema pairs to
 * the caller's NamedSchemas, a record before those it refers to. They do not look for a name
 * already in the list, so a caller must not add a group twice.
 */
#include "td-api/openapi/record_schemas.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/api/suite_runs.hpp"
#include "td-core/api/taps.hpp"

namespace td::api::openapi {

namespace {

ObjectSchema text() { return typed(Type::string); }
ObjectSchema text(std::string description) { return with_text(typed(Type::string), description); }
ObjectSchema date_time() { return typed(Type::string, "date-time"); }

// The description goes on the array and the items stay a bare string type; with no argument the
// array is written without a description.
ArraySchema texts(std::optional<std::string> description = std::nullopt) {
  return ArraySchema{typed(Type::string), std::move(description)};
}

// The values keep their listed order in the document's enum, so reordering them changes output
// that the tests compare as text.
ObjectSchema string_enum(std::initializer_list<const char*> values) {
  ObjectSchema schema = typed(Type::string);
  for (const char* value : values) schema.enumeration.emplace_back(value);
  return schema;
}

}  // namespace

ObjectSchema explore_session_schema() {
  // A property is required unless its entry ends in false. Here app may be missing or null, while
  // start_url is a required plain string, so a desktop session carries it as an empty string
  // instead of leaving it out.
  return object_of(
      {{"id", typed(Type::string, "uuid")},
       {"runner", schema_ref("RunnerRef")},
       {"start_url", text("Empty for a desktop session.")},
       {"allow_hosts", texts()},
       {"app", or_null(Type::string, std::nullopt, "The app of a desktop session."), false},
       {"created_at", date_time()},
       {"last_used_at", date_time()},
       {"expires_at",
        with_text(date_time(), "After 10 idle minutes, at most 30 minutes after the start.")}});
}

// An observation must match the Observation component and also an object with a required session.
// allOf demands both at once, so the fields of Observation need not be repeated here.
AllOfSchema explore_observation_schema() {
  AllOfSchema schema;
  schema.description = "The runner's answer to a fragment, with the session.";
  schema.members.emplace_back(schema_ref("Observation"));
  schema.members.emplace_back(object_of({{"session", schema_ref("ExploreSession")}}));
  return schema;
}

ObjectSchema telegraf_parse_request_schema() {
  return object_of({{"telegraf_version", text()},
                    {"parser", text()},
                    {"config_toml", text()},
                    {"metric_name", or_null(Type::string), false},
                    {"default_time", or_null(Type::string), false},
                    {"samples", ArraySchema{schema_ref("Sample"), std::nullopt}}});
}

ObjectSchema sample_schema() { return object_of({{"name", text()}, {"data_b64", text()}}); }

ObjectSchema telegraf_parse_result_schema() {
  return object_of({{"telegraf_version", text()},
                    {"results", ArraySchema{schema_ref("SampleResult"), std::nullopt}}},
                   "What the parser module made of each sample.");
}

ObjectSchema sample_result_schema() {
  return object_of({{"sample", text()},
                    {"metrics", ArraySchema{schema_ref("Metric"), std::nullopt}, false},
                    {"line_protocol", text(), false},
                    {"warnings", texts(), false},
                    {"error", or_null(Type::string), false}});
}

// Both maps leave their keys open: property_names says that a key is a string, and
// additional_properties describes the value behind it. As tags, {"host": "a"} fits and {"host": 1}
// does not; as fields, both fit.
ObjectSchema metric_schema() {
  ObjectSchema tags;
  tags.property_names = typed(Type::string);
  tags.additional_properties = typed(Type::string);
  ObjectSchema fields;
  fields.description = "Integers, floats, strings and booleans.";
  fields.property_names = typed(Type::string);
  ObjectSchema any;
  // A default ObjectSchema is of type object, which tags and fields rely on. Clearing types turns
  // this one into the empty schema {}, which accepts any JSON value; without it a field value such
  // as 1.5 would not fit.
  any.types.clear();
  fields.additional_properties = std::move(any);
  return object_of({{"name", text()},
                    {"tags", std::move(tags), false},
                    {"fields", std::move(fields), false},
                    {"time", text("RFC 3339 with nanoseconds, UTC.")}});
}

ObjectSchema imported_file_schema() {
  return object_of({{"path", text()}, {"content", text("Canonical TOML.")}},
                   "A spec file an import brings along.");
}

ObjectSchema tap_parameters_schema() {
  // integer_schema takes range and format from the type of the TapRequest member: an unsigned
  // 32-bit member gives 0 to 4294967295 with format int64. Changing a member's type therefore
  // changes the documented limits. redact is required, so a tap that redacts no keys carries an
  // empty array, while points may be left out.
  return object_of(
      {{"outputs_patterns", texts()},
       {"inputs_patterns", texts()},
       {"points",
        texts("A tap served to the agent: the points it samples (Logstash plugin\n"
              "ids and `into:<output id>`, Telegraf input aliases, Alloy tees)."),
        false},
       {"limit", integer_schema(&api::TapRequest::limit)},
       {"interval_ms", integer_schema(&api::TapRequest::interval_ms)},
       {"seconds", integer_schema(&api::TapRequest::seconds)},
       {"max_events", integer_schema(&api::TapRequest::max_events)},
       {"redact", texts("The keys redacted, from `tap.redact` of the kind's Settings.")}},
      "What a tap asked for (schema only: the session's body).");
}

ObjectSchema tap_event_schema() {
  return object_of({{"seq", typed(Type::integer, "int32")}, {"event", schema_ref("TapRecord")}});
}

// The component's names are copied from the tapped event as its agent or
// connector reports them: null where it reports none (a connector copies
// what the pod's API leaves out as null). The event is stored as posted.
ObjectSchema tap_record_schema() {
  // The three component properties are required yet nullable: the key has to be there even when
  // its value is null. pod is the reverse, a plain string that may be missing. Line breaks and the
  // ellipsis in the descriptions reach the document as written.
  return object_of(
      {{"component_id", or_null(Type::string, std::nullopt,
                                "The component's id: a Vector component, a Logstash plugin's `id`, "
                                "a\nTelegraf plugin (`inputs.<alias>`).")},
       {"component_kind",
        or_null(Type::string, std::nullopt,
                "Vector: `source`, `transform` or `sink`; Logstash: `input`,\n`filter` or "
                "`output`; Telegraf: `inputs`; Alloy: the component's\nnamespace "
                "(`prometheus`, `otelcol`, \u2026).")},
       {"component_type",
        or_null(Type::string, std::nullopt, "The component's type, such as `remap` or `grok`.")},
       {"pod", text("The pod, for an agent of a connector."), false},
       // An object with no properties listed: the event as the agent or the
       // connector posted it.
       {"event",
        with_text(typed(Type::object),
                  "The event, redacted: Vector's native JSON shape (`{\"log\": \u2026}`,\n"
                  "`{\"metric\": \u2026}`, `{\"trace\": \u2026}`), a Logstash event's fields, a\n"
                  "Telegraf metric (`name`, `tags`, `fields`, `timestamp` in ms), an\n"
                  "Alloy record as OpenTelemetry carries it (`{\"signal\", \"metric\" |\n"
                  "\"log\" | \"trace\": {\u2026, \"attributes\"}}`).")}},
      "A tapped event with where it came from (schema only: stored as the\n"
      "connector or the agent posts it).");
}

ObjectSchema tap_summary_schema() {
  return object_of(
      {{"events", with_text(typed(Type::integer, "int64"), "Events sampled (across the pods).")},
       {"redacted",
        with_text(typed(Type::integer, "int64"), "Values replaced by the connector's redaction."),
        false},
       {"notifications",
        texts("Notifications of a pod's API, such as a pattern that matched no\ncomponent."),
        false}},
      "The summary of a finished tap (schema only).");
}

ObjectSchema history_status_schema() {
  return string_enum({"disabled", "not_applied", "empty", "available", "stale", "unavailable"});
}

ObjectSchema measure_schema() {
  return string_enum(
      {"received", "sent", "discarded", "errors", "buffer_events", "buffer_bytes", "utilization"});
}

void add_telegraf_parse_request_schemas(NamedSchemas& out) {
  out.emplace_back("TelegrafParseRequest", telegraf_parse_request_schema());
  out.emplace_back("Sample", sample_schema());
}

void add_telegraf_parse_result_schemas(NamedSchemas& out) {
  out.emplace_back("TelegrafParseResult", telegraf_parse_result_schema());
  out.emplace_back("SampleResult", sample_result_schema());
  out.emplace_back("Metric", metric_schema());
}

namespace {


}  // namespace

ObjectSchema bulk_results_schema() {
  return object_of({{"items", ArraySchema{schema_ref("BulkResult"), std::nullopt}}},
                   "The results of a bulk action, in the order of the request's `ids`.");
}

ObjectSchema bulk_result_schema() {
  return object_of(
      {{"id", text()},
       {"problem",
        ref_or_null("Problem", "Why the action failed for this object; null when it succeeded."),
        false}},
      "The result of a bulk action for one object.");
}

ArraySchema bulk_ids_schema(std::string description) {
  ArraySchema ids{typed(Type::string, "uuid"), std::move(description)};
  // Both bounds are inclusive and apply to the array, not to its items: an empty list does not
  // fit, nor does one of 1001 ids. They are plain numbers, so a change of the limit has to be made
  // here by hand.
  ids.min_items = 1;
  ids.max_items = 1000;
  return ids;
}

void add_bulk_result_schemas(NamedSchemas& out) {
  out.emplace_back("BulkResult", bulk_result_schema());
  add_problem_schemas(out);
}

ObjectSchema suite_run_try_schema() {
  // Apart from try, the properties may be missing or null, so a try without a known result, runner
  // or duration still fits.
  return object_of(
      {{"try", with_text(typed(Type::integer), "From 1.")},
       {"result", ref_or_null("SuiteResult"), false},
       {"message", or_null(Type::string), false},
       {"runner", ref_or_null("RunnerRef"), false},
       {"duration_ms", or_null(Type::integer), false},
       {"test_run",
        or_null(Type::string, std::nullopt, "The run of the Test (`/api/v1/test-runs/{id}`)."),
        false}},
      "An earlier try of a test that failed and was tried again.");
}

ObjectSchema suite_run_case_waiting_schema() {
  ObjectSchema message = typed(Type::string);
  message.example = boost::json::value(
      "waiting for a runner: win-01 desktop locked; win-02 runs case sap-login of this run");
  // more completes runners: with 13 eligible runners, 10 are listed and more is 3. All four
  // properties are required, so a case that waits for something other than a runner still has a
  // runners array, which may be empty.
  return object_of(
      {{"reason", schema_ref("SuiteCaseWaitReason")},
       {"message", std::move(message)},
       {"runners", ArraySchema{schema_ref("SuiteRunWaitRunner"),
                               "With `runners`: at most 10, those that take it soonest first."}},
       {"more", integer_schema(&api::SuiteRunCaseWaiting::more,
                               "Eligible runners beyond those listed.")}},
      "What a queued case, or a claimed one that has not started, waits for.");
}

ObjectSchema suite_case_wait_reason_schema() {
  return with_text(string_enum({"hook", "serial", "max_parallel", "runners", "claimed"}),
                   "What a case waits for (docs/tests.md §10.3).");
}

ObjectSchema suite_run_wait_runner_schema() {
  return object_of({{"runner", schema_ref("RunnerRef")},
                    {"state", schema_ref("RunnerWaitState")},
                    {"detail", or_null(Type::string), false},
                    {"since", or_null(Type::string, "date-time"), false}},
                   "One eligible runner of a waiting case.");
}

ObjectSchema runner_wait_state_schema() {
  return with_text(string_enum({"offline", "excluded", "drained", "too_old", "untrusted", "trusted",
                                "no_browser", "desktop_unusable", "busy", "ready"}),
                   "Why an eligible runner does not take a waiting case now\n"
                   "(docs/tests.md §10.3).");
}

// Adds the two records that SuiteRunCaseWaiting refers to, then through the last call those that
// SuiteRunWaitRunner needs. SuiteRunCaseWaiting itself is left to the caller. Calling the other
// function as well for the same list would append RunnerRef and RunnerWaitState twice.
void add_suite_run_case_waiting_nested_schemas(NamedSchemas& out) {
  out.emplace_back("SuiteCaseWaitReason", suite_case_wait_reason_schema());
  out.emplace_back("SuiteRunWaitRunner", suite_run_wait_runner_schema());
  add_suite_run_wait_runner_nested_schemas(out);
}

void add_suite_run_wait_runner_nested_schemas(NamedSchemas& out) {
  out.emplace_back("RunnerRef", runner_ref_schema());
  out.emplace_back("RunnerWaitState", runner_wait_state_schema());
}

}  // namespace td::api::openapi
