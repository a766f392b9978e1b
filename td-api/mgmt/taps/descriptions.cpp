/*
 * Builds the OpenAPI operations for starting a tap on an agent and for reading it back, together
 * with the schemas they use. The operations mention schemas by name only, through schema_ref and
 * json_body, while the two collect functions register the bodies under those names. A name changed
 * on one side has to change on the other, or the reference resolves to nothing. Limits, defaults
 * and error codes appear here as plain text, so they must be kept in step by hand with the
 * handlers that enforce them.
 */
#include "td-api/mgmt/taps/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_schemas.hpp"
#include "td-core/api/taps.hpp"
#include "td-core/types/session.hpp"

namespace td::api::mgmt::taps {

namespace {

using namespace openapi;

// A count of the request, documented by its member's type, or null.
Schema count_or_null(std::optional<std::uint32_t> TapRequest::*member, std::string text) {
  // The pointer to member lets the integer schema follow the field's C++ type, so changing the
  // field's width in TapRequest changes the document too. nullable then admits null beside the
  // number.
  return nullable(integer_schema(member, std::move(text)));
}

// Used for both `id` and `tap`. A path parameter must be marked required, as OpenAPI demands of
// every parameter in that location.
Parameter uuid_path(std::string name) {
  return {.name = std::move(name),
          .location = ParameterLocation::path,
          .required = true,
          .description = std::nullopt,
          .schema = typed(Type::string, "uuid")};
}

// Neither member passes the trailing `false` used in tap_schema, so both are required in the
// answer.
ObjectSchema tap_started_schema() {
  return object_of(
      {{"id", typed(Type::string, "uuid")}, {"expires_at", typed(Type::string, "date-time")}});
}

// The trailing `false` marks a member as not required: `error`, `result`, `started_at` and
// `ends_at` may be null. The schemas referred to here are registered by collect_get_tap_schemas.
ObjectSchema tap_schema() {
  return object_of(
      {{"id", typed(Type::string, "uuid")},
       {"state", schema_ref("SessionState")},
       {"error", or_null(Type::string), false},
       {"result",
        OneOfSchema{{schema_ref("TapSummary"), typed(Type::null)}, "The summary once done."},
        false},
       {"events", ArraySchema{schema_ref("TapEvent"), std::nullopt}},
       {"next", with_text(typed(Type::integer, "int32"), "Pass as `after` to continue.")},
       {"request", schema_ref("TapParameters")},
       {"created_at", typed(Type::string, "date-time")},
       {"started_at",
        or_null(Type::string, "date-time",
                "When it started and ends, for a tap served to the agent."),
        false},
       {"ends_at", or_null(Type::string, "date-time"), false}});
}

// For errors whose codes are particular to this route. The 404 instead refers to the shared
// response component by its name.
Response problem_answer(std::string description) {
  return response_with(std::move(description), "application/problem+json", schema_ref("Problem"));
}

}  // namespace

// All members are optional and nullable here. That at least one of `outputs` and `inputs` is
// needed cannot be read from the schema; only the text of the 422 answer says so.
ObjectSchema describe_tap_request_schema() {
  ArraySchema outputs{typed(Type::string),
                      "Components (or Vector named outputs, `route.quarantine`) whose\noutput to "
                      "sample; globs allowed."};
  // Set after construction because the initializer gives only the item type and the description.
  // It makes the array itself nullable, not its items.
  outputs.or_null = true;
  ArraySchema inputs{typed(Type::string),
                     "Sample what flows into these components instead; globs allowed."};
  inputs.or_null = true;
  return object_of(
      {{"outputs", std::move(outputs), false},
       {"inputs", std::move(inputs), false},
       {"limit", count_or_null(&TapRequest::limit, "Events per interval (and pod); default 5, at most 100."), false},
       {"interval_ms",
        count_or_null(&TapRequest::interval_ms, "Sampling interval in milliseconds; default 500, 100 to 10000."), false},
       {"seconds",
        count_or_null(&TapRequest::seconds, "Duration; default and maximum `tap.maxSeconds` of the kind's Settings."),
        false},
       {"max_events", count_or_null(&TapRequest::max_events, "Events kept; default and maximum `tap.maxEvents`."), false}});
}

// The 409 text gathers several codes in one entry, since responses are keyed by status.
// tap.not_applied and tap.not_rendered are produced in points.cpp, so a code renamed there has to
// be renamed in this text.
Operation describe_start_agent_tap_operation() {
  return {
      .id = "startAgentTap",
      .summary = "Samples the events of an agent's components.",
      .description =
          "A pod enrolled through a connector is tapped by its connector (docs/connector.md §6); a "
          "Vector, Logstash, Telegraf or Alloy agent takes the tap itself (docs/agents/vector.md "
          "§12, docs/agents/logstash.md §11, docs/agents/telegraf.md §12, docs/agents/alloy.md "
          "§12). Values of the keys of `tap.redact` in the kind's Settings are replaced before "
          "events leave the agent or the namespace, and the server keeps them for an hour. Needs "
          "`tap.enabled`; audited as `agent.tap`.",
      .parameters = {uuid_path("id")},
      .request_body = json_body("TapRequest"),
      .responses = {
          {"201", response_with("Started; read the events with `getAgentTap`.", "application/json",
                                schema_ref("TapStarted"))},
          {"403", problem_answer("Tap is disabled in the kind's Settings (`tap.disabled`).")},
          {"404", response_ref(not_found_response().first)},
          {"409",
           problem_answer("The agent takes no taps: its kind has none without a connector "
                          "(`tap.unsupported`), its connector is gone (`agent.no_connector`), "
                          "it runs no configuration yet (`tap.not_applied`) or one without "
                          "tap points (`tap.not_rendered`).")},
          {"422", problem_answer("No outputs or inputs, or a limit out of range.")}}};
}

// The page size in the summary is literal text; it has to follow TAP_PAGE in read.hpp if that
// changes.
Operation describe_get_agent_tap_operation() {
  Parameter after{
      .name = "after",
      .location = ParameterLocation::query,
      .required = false,
      .description = "The first event to return (`next` of the previous answer); default 0.",
      .schema = typed(Type::integer, "int32")};
  return {.id = "getAgentTap",
          .summary = "A tap's state and its events from `after` on, at most 100 at a time.",
          .parameters = {uuid_path("id"), uuid_path("tap"), std::move(after)},
          .responses = {{"200", response_with("The tap.", "application/json", schema_ref("Tap"))},
                        {"404", response_ref(not_found_response().first)}}};
}

void collect_start_tap_schemas(NamedSchemas& out) {
  out.emplace_back("TapRequest", describe_tap_request_schema());
  out.emplace_back("TapStarted", tap_started_schema());
  for (int i = 0; i < 3; ++i) add_problem_schemas(out);
}

// The problem schemas are added although this operation writes no problem answer of its own: its
// 404 refers to a shared response, and such a response relies on the routes using it to register
// its schemas.
void collect_get_tap_schemas(NamedSchemas& out) {
  out.emplace_back("Tap", tap_schema());
  out.push_back(named_enum_schema<core::SessionState>());
  out.emplace_back("TapSummary", tap_summary_schema());
  out.emplace_back("TapEvent", tap_event_schema());
  out.emplace_back("TapParameters", tap_parameters_schema());
  out.emplace_back("TapRecord", tap_record_schema());
  add_problem_schemas(out);
}

}  // namespace td::api::mgmt::taps
