// The API descriptions of the operator's routes on agents and the schemas
// they register.

#include <optional>
#include <string>
#include <utility>

#include "td-api/mgmt/agents/descriptions.hpp"
#include "td-api/mgmt/published/agent_instance_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_schemas.hpp"

namespace td::api::mgmt::agents {

namespace {

using namespace openapi;

// The media type of the error bodies that `problem` builds, in place of the `application/json`
// passed for ordinary bodies.
constexpr std::string_view PROBLEM_TYPE = "application/problem+json";

// Starts from the shared id parameter, then makes its schema a plain string and drops its
// description. Routes that describe the id as a uuid change the schema again after `on_agent` has
// placed it.
Parameter path_id() {
  Parameter id = id_parameter();
  id.schema = typed(Type::string);
  id.description = std::nullopt;
  return id;
}

// Goes with the 204 answers, which carry a description and no body.
Response empty(std::string text) { return Response{.description = std::move(text)}; }

// The schema is a reference by name, so the collector of a route that answers this way has to
// register the problem schemas as well.
Response problem(std::string text) {
  return response_with(std::move(text), std::string(PROBLEM_TYPE), schema_ref("Problem"));
}

// An operation on one agent; one the caller cannot see answers 404.
Operation on_agent(std::string id, std::optional<std::string> summary, std::string success_status,
                   Response success) {
  // The success status is passed in because some routes answer 204 without a body and others 200
  // or 201 with one. Callers add the request body, further parameters and error answers to the
  // operation they get back.
  Operation op{.id = std::move(id), .summary = std::move(summary)};
  op.parameters = {path_id()};
  // This assigns the whole set of answers, so a route's own errors have to be added after the
  // call. The 404 is a reference to the shared answer rather than a copy of it.
  op.responses = {{std::move(success_status), std::move(success)},
                  {"404", response_ref(not_found_response().first)}};
  return op;
}

// The values are written out by the caller and kept in that order. They are not derived from the
// C++ enums, so a new enum value has to be added to the list here too before the description shows
// it.
ObjectSchema string_enum(std::initializer_list<std::string_view> values) {
  ObjectSchema s = typed(Type::string);
  for (auto value : values) s.enumeration.emplace_back(value);
  return s;
}

// Shared by drain and resume, whose handlers both load the agent through `load_runner_for_caller`
// and so can both meet this 409.
constexpr std::string_view NOT_A_RUNNER =
    "`agent.not_a_runner`: the agent is not a Taldrin Agent instance.";

}  // namespace

// The 204 covers both paths of `forget_agent_instance`: an online Elastic Agent gets an UNENROLL
// action queued, while another instance is deleted at once. The answer does not tell the caller
// which one was taken.
Operation describe_forget_agent_operation() {
  return on_agent("forgetAgent",
                  "Revoke credentials and forget the instance. Elastic Agents receive UNENROLL "
                  "first if online.",
                  "204", empty("Forgotten."));
}

Operation describe_list_agent_actions_operation() {
  Operation op =
      on_agent("listAgentActions", "Elastic Agent actions of this instance, newest first.", "200",
               response_with("Actions with delivery and ack state.", "application/json",
                             schema_ref("AgentActionPage")));
  // `front()` is the path id, the one parameter `on_agent` sets, and its plain string becomes a
  // uuid here.
  op.parameters.front().schema = typed(Type::string, "uuid");
  return op;
}

Operation describe_create_agent_action_operation() {
  Operation op = on_agent(
      "createAgentAction",
      "Queue an action: `SETTINGS` (log level), `REQUEST_DIAGNOSTICS` (a diagnostics bundle), or "
      "`UPGRADE` without data to retry a failed upgrade to the agent's upgradeTo. Unenrollment is "
      "`DELETE /api/v1/agents/{id}`.",
      "201", response_with("Queued.", "application/json", schema_ref("AgentAction")));
  op.parameters.front().schema = typed(Type::string, "uuid");
  // Appended behind the path id, so the id stays at the front. The header may be left out.
  op.parameters.push_back(
      {.name = "Idempotency-Key",
       .location = ParameterLocation::header,
       .required = false,
       .description = "Kept 24 h per principal and tenant (see the API conventions).",
       .schema = or_null(Type::string)});
  op.request_body = json_body("ActionBody");
  // The 409 refers to the shared conflict answer, while the 422 is written out in place because
  // its text belongs to this route alone.
  op.responses.emplace("409", response_ref(conflict_response().first));
  op.responses.emplace("422", problem("Not supported by this agent kind or version."));
  return op;
}

Operation describe_quarantine_agent_operation() {
  Operation op =
      on_agent("quarantineAgent",
               "Stop secret delivery and config updates (identity mismatch, suspected compromise).",
               "204", empty("Quarantined."));
  // The handler trims the reason and answers 400 if nothing is left, so a body holding only white
  // space does not quarantine the agent.
  op.request_body = json_body("QuarantineBody");
  return op;
}

// Takes no body: a release needs no reason, and its audit entry takes the previous one from the
// stored row.
Operation describe_release_agent_operation() {
  return on_agent("releaseAgentQuarantine", std::nullopt, "204", empty("Released."));
}

// Answers 200 with a body, since the state after the call depends on how many cases the runner
// still holds. `drain_agent` builds that view from a fresh read of the agent and a count of its
// open cases.
Operation describe_drain_agent_operation() {
  Operation op = on_agent(
      "drainAgent",
      "Drain a test runner: it takes no new suite run cases, exploration sessions or trial runs; "
      "those it holds finish, its monitors and manual runs go on (docs/tests.md §10.3).",
      "200", response_with("Drained.", "application/json", schema_ref("AgentDrain")));
  op.description =
      "Draining a drained runner keeps the time and replaces the reason. It\n"
      "is `draining` while it holds cases or sessions, then `drained`; the\n"
      "cases queued for it, also by new suite run requests, wait until it is\n"
      "resumed or their queue timeout ends (`waiting`: `drained`). Audited as\n"
      "`agent.drain`.";
  op.request_body = json_body("DrainAgentRequest");
  op.responses.emplace("409", problem(std::string(NOT_A_RUNNER)));
  return op;
}

// A runner that is not drained gets the 204 too, so repeating a resume succeeds. The 409 is for
// agents of another kind.
Operation describe_resume_agent_operation() {
  Operation op = on_agent(
      "resumeAgent",
      "Resume a drained test runner: it takes suite run cases, exploration sessions and trial "
      "runs again. Audited as `agent.resume`.",
      "204", empty("Resumed, or not drained."));
  op.responses.emplace("409", problem(std::string(NOT_A_RUNNER)));
  return op;
}

Operation describe_approve_agent_operation() {
  Operation op = on_agent(
      "approveAgent",
      "Approve an enrollment that awaits approval. Rejecting is `DELETE /api/v1/agents/{id}`.",
      "204", empty("Approved."));
  op.request_body = json_body("ApproveBody");
  // Approval is not repeatable in the way resume is: a second approval of the same agent meets
  // this 409.
  op.responses.emplace("409", problem_response("Conflict (state, base hash, digest).\n"
                                               "`agent.not_pending`: the agent is not awaiting "
                                               "approval."));
  op.responses.emplace("422", problem_response("`label.invalid`: the labels given do not read "
                                               "as labels, or set built-in ones."));
  return op;
}

// Built without `on_agent` because the agents are named in the body: there is no path id and no
// 404. An agent that cannot be loaded appears as the problem of its own item inside the 200.
Operation describe_bulk_agents_operation() {
  Operation op{.id = "bulkAgents",
               .summary =
                   "Approve, quarantine, release or forget many agents, each as its own "
                   "operation (authorization, audit, effects); a failure for one does not "
                   "stop the others."};
  op.request_body = json_body("AgentBulk");
  op.responses = {{"200", response_with("The result per agent.", "application/json",
                                        schema_ref("BulkResults"))}};
  return op;
}

Operation describe_revoke_agent_credential_operation() {
  Operation op = on_agent("revokeAgentCredential",
                          "Revoke the agent's token/API key. The agent must re-enroll.", "204",
                          empty("Revoked."));
  // Matches the `connector_id` check in `revoke_agent_credential`, which refuses before it clears
  // anything.
  op.responses.emplace("409", problem("The agent is a pod a connector enrolled, which holds no "
                                      "credential (`agent.connector_pod`)."));
  return op;
}

// Enough for an operation that has no body schemas of its own and refers to nothing but problems,
// such as the release.
void collect_problem_schemas(NamedSchemas& out) { add_problem_schemas(out); }

void collect_list_agent_actions_schemas(NamedSchemas& out) {
  // The page names its item type by reference, so "AgentAction" has to be registered along with
  // it.
  ObjectSchema page = page_of("AgentAction");
  out.emplace_back("AgentActionPage", std::move(page));
  // `data` gets an empty type list, so the schema fixes no JSON type for it; its content depends
  // on the kind of action. The delivery and ack fields allow null because an action exists before
  // it is delivered.
  ObjectSchema action = object_of({{"id", typed(Type::string, "uuid")},
                                   {"type", typed(Type::string)},
                                   {"data", ObjectSchema{.types = {}}},
                                   {"created_at", typed(Type::string, "date-time")},
                                   {"delivered_at", or_null(Type::string, "date-time"), false},
                                   {"acked_at", or_null(Type::string, "date-time"), false},
                                   {"ack_error", or_null(Type::string), false}});
  out.emplace_back("AgentAction", std::move(action));
  add_problem_schemas(out);
}

void collect_create_agent_action_schemas(NamedSchemas& out) {
  ObjectSchema body = object_of(
      {{"type", schema_ref("AgentActionType")}, {"data", schema_ref("ActionData"), false}});
  body.closed = true;
  out.emplace_back("ActionBody", std::move(body));
  // UNENROLL is left out because operators reach it through the forget route. `AgentAction`
  // describes its `type` as a plain string, so a queued UNENROLL still fits the listed page.
  out.emplace_back("AgentActionType", string_enum({"SETTINGS", "UPGRADE", "REQUEST_DIAGNOSTICS"}));
  ObjectSchema data = object_of(
      {{"log_level", AllOfSchema{{schema_ref("LogLevelSetting")}, "SETTINGS."}, false},
       {"additional_metrics",
        ArraySchema{typed(Type::string), "REQUEST_DIAGNOSTICS: `[\"CPU\"]` adds a CPU profile."},
        false},
       {"exclude_events_log",
        with_text(typed(Type::boolean), "REQUEST_DIAGNOSTICS: leave the events log out."), false}},
      "Settings for the agent (schema only: the handler checks the keys).");
  out.emplace_back("ActionData", std::move(data));
  out.emplace_back("LogLevelSetting", string_enum({"error", "warning", "info", "debug"}));
  // The 201 answer is an `AgentAction`, which the list collector registers together with the page
  // and the problem schemas.
  collect_list_agent_actions_schemas(out);
}

void collect_quarantine_agent_schemas(NamedSchemas& out) {
  ObjectSchema body = object_of({{"reason", typed(Type::string)}});
  body.closed = true;
  out.emplace_back("QuarantineBody", std::move(body));
  add_problem_schemas(out);
}

void collect_drain_agent_schemas(NamedSchemas& out) {
  // The limit of 256 is only prose in this schema; `drain_agent` enforces it through
  // `DRAIN_REASON_LIMIT`, so the two have to change together.
  ObjectSchema body = object_of(
      {{"reason",
        or_null(Type::string, std::nullopt, "Why, such as an upgrade (at most 256 characters)."),
        false}});
  body.closed = true;
  out.emplace_back("DrainAgentRequest", std::move(body));
  // Both come from the published agent schemas, so the drain answer and those descriptions share
  // one definition.
  out.emplace_back("AgentDrain", published::describe_agent_drain_schema());
  out.emplace_back("AgentDrainState", published::describe_agent_drain_state_schema());
  add_problem_schemas(out);
}

void collect_approve_agent_schemas(NamedSchemas& out) {
  // A map rather than a fixed record: the keys are free and each value is a string. Nothing marks
  // `labels` as required in the body, and the handler accepts an approval with no labels.
  ObjectSchema labels;
  labels.description = "Manual labels to set on the host.";
  labels.additional_properties = typed(Type::string);
  ObjectSchema body;
  body.properties.set("labels", std::move(labels));
  body.closed = true;
  out.emplace_back("ApproveBody", std::move(body));
  add_problem_schemas(out);
}

void collect_bulk_agents_schemas(NamedSchemas& out) {
  // The range of 1 to 1000 has to agree with `BULK_LIMIT`, which the handler checks. That a
  // quarantine needs a reason is stated in the text alone, since it depends on the value of
  // `action`; the handler enforces it.
  ObjectSchema body =
      object_of({{"action", schema_ref("AgentBulkAction")},
                 {"ids", bulk_ids_schema("The agents, 1 to 1000.")},
                 {"reason",
                  or_null(Type::string, std::nullopt,
                          "Why, for `quarantine` (required there): recorded with each agent."),
                  false}},
                "A bulk action on agents.");
  body.closed = true;
  out.emplace_back("AgentBulk", std::move(body));
  // One name for each case of the switch in `bulk_agents`; a new action needs both.
  out.emplace_back("AgentBulkAction", string_enum({"approve", "quarantine", "release", "forget"}));
  out.emplace_back("BulkResults", bulk_results_schema());
  add_bulk_result_schemas(out);
}

}  // namespace td::api::mgmt::agents
