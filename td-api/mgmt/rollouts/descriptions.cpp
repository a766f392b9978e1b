/*
 * Builds the OpenAPI description of the release, rollout and pin endpoints. Small builders return
 * one schema each, the collect_ functions gather the schemas an operation needs under their
 * component names, and the describe_ functions give the operation with its parameters, body and
 * responses. The parts are tied together by name alone: a schema_ref("X") in a schema or response
 * needs a collector that adds "X". A collector may add the same name more than once, so readers of
 * the list have to accept repeats.
 */
#include "td-api/mgmt/rollouts/descriptions.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "td-api/mgmt/published/agent_instance_schema.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/rollout.hpp"

namespace td::api::mgmt::rollouts {

namespace {

using namespace openapi;

constexpr std::string_view IDEMPOTENCY_KEY_TEXT =
    "Kept 24 h per principal and tenant (see the API conventions).";

// Returns a fresh list on each call, so the operations below can move the parameters out of it.
std::vector<Parameter> page_params() { return page_query_parameters(); }

// Declared required while its schema admits null: the header's behaviour
// is the idempotency layer's.
Parameter idempotency_key_param() {
  return {.name = "Idempotency-Key",
          .location = ParameterLocation::header,
          .required = true,
          .description = std::string(IDEMPOTENCY_KEY_TEXT),
          .schema = or_null(Type::string)};
}

// OpenAPI demands that a path parameter is required. The type is a plain string because the same
// place takes a uuid or a number, such as RO-1.
Parameter rollout_id_param() {
  return {.name = "id",
          .location = ParameterLocation::path,
          .required = true,
          .description = "Rollout uuid or number.",
          .schema = typed(Type::string)};
}

// The component is referenced, not embedded, so the operation that uses this answer has to collect
// the schema under that same name.
Response json_answer(std::string text, std::string_view component) {
  return response_with(std::move(text), "application/json", schema_ref(component));
}

// Takes the schema by value and hands it back, so it can wrap typed(...) in the middle of an
// expression.
ObjectSchema described(ObjectSchema schema, std::string text) {
  schema.description = std::move(text);
  return schema;
}

// A reference that may be null, with the description on the one-of.
OneOfSchema ref_or_null(std::string_view component, std::optional<std::string> text = {}) {
  // A reference brings its own type with it, so null cannot be added to it as a further type and
  // becomes a second alternative instead.
  return OneOfSchema{{schema_ref(component), typed(Type::null)}, std::move(text)};
}

// The properties that admit null are the ones missing from the required list at the end. A reply
// may still carry them as null, as a rollout without a policy does.
ObjectSchema rollout_schema() {
  ObjectSchema s;
  s.properties.set("id", typed(Type::string, "uuid"));
  s.properties.set("number", typed(Type::integer, "int64"));
  s.properties.set("agent_kind", schema_ref("AgentKind"));
  // The range excludes its start and includes its end: a rollout from 2 to 4 lists the change sets
  // merged as 3 and 4, but not one merged as 2.
  s.properties.set("change_sets",
                   ArraySchema{typed(Type::integer, "int64"),
                               "Numbers of the change sets merged into (from_revision, "
                               "to_revision]."});
  s.properties.set("from_revision", typed(Type::integer, "int64"));
  s.properties.set("to_revision", typed(Type::integer, "int64"));
  s.properties.set("policy", or_null(Type::string, std::nullopt,
                                     "RolloutPolicy name; null = single stage of all impacted "
                                     "agents."));
  s.properties.set("state", schema_ref("RolloutState"));
  // Counts from 0, so a rollout that has just started shows 0 while its first stage is still
  // pending.
  s.properties.set("current_stage", or_null(Type::integer, "int32"));
  s.properties.set("stages", ArraySchema{schema_ref("RolloutStage"), std::nullopt});
  s.properties.set("halt_reason", or_null(Type::string, std::nullopt,
                                          "Why the rollout halted: set by the halt, kept when it "
                                          "is aborted,\ncleared when it is resumed."));
  s.properties.set("created_by", ref_or_null("ActorRef"));
  s.properties.set("created_at", typed(Type::string, "date-time"));
  s.properties.set("finished_at", or_null(Type::string, "date-time"));
  // Keep this in step with the properties above: adding a name here promises clients that the
  // field is present in each rollout they read.
  s.required = {"id",          "number", "agent_kind", "change_sets", "from_revision",
                "to_revision", "state",  "stages",     "created_at"};
  return s;
}

// Describes a stage from its plan to its end. Fields that get a value as the stage proceeds, such
// as started_at or agents_total, admit null and are not required.
ObjectSchema rollout_stage_schema() {
  ObjectSchema s;
  s.properties.set("idx", typed(Type::integer, "int32"));
  s.properties.set("name", typed(Type::string));
  s.properties.set("selector", schema_ref("Selector"));
  // A duration as text, such as "1m30s" or "0s", so no number format applies.
  s.properties.set("bake_time", typed(Type::string));
  // The reference points at the shared StageState enum, and the description belongs to this use of
  // it.
  s.properties.set("state", described_ref("StageState",
                                          "Semantics in schema.md (`rollout_stage_state`)."));
  s.properties.set("agents_total", or_null(Type::integer, "int32"));
  s.properties.set("agents_applied", or_null(Type::integer, "int64"));
  s.properties.set("guardrails", ArraySchema{schema_ref("Guardrail"), std::nullopt});
  s.properties.set("started_at", or_null(Type::string, "date-time"));
  s.properties.set("finished_at", or_null(Type::string, "date-time"));
  // Required along with windows: a stage without either condition says so with false and an empty
  // list, and clients need not treat a missing field as a third case.
  s.properties.set("approval",
                   described(typed(Type::boolean), "The stage starts only after an approval."));
  s.properties.set("windows", ArraySchema{schema_ref("StageWindow"),
                                          "The stage starts only within these windows."});
  // Null when the stage is not held up by either condition.
  s.properties.set("waiting", ref_or_null("StageWaiting",
                                          "A pending stage waiting for its `approval` or a "
                                          "`window`."));
  s.properties.set("approved_by", ref_or_null("ActorRef"));
  s.properties.set("approved_at", or_null(Type::string, "date-time"));
  // Belongs together with start_reason below; both are null for a stage that started in the
  // ordinary way.
  s.properties.set("started_by", ref_or_null("ActorRef",
                                             "Started outside its windows by an "
                                             "operator, with the reason."));
  s.properties.set("start_reason", or_null(Type::string));
  s.required = {"idx",   "name",       "selector", "bake_time",
                "state", "guardrails", "approval", "windows"};
  return s;
}

// value and ok admit null because a guardrail is shown before it has been measured; name and
// threshold come from the policy and are known from the start.
ObjectSchema guardrail_schema() {
  ObjectSchema s;
  ObjectSchema name = typed(Type::string);
  // Set on a local variable first, since the example goes on the name property and not on the
  // guardrail as a whole.
  name.example = boost::json::value("minInSyncRatio");
  s.properties.set("name", std::move(name));
  s.properties.set("threshold", typed(Type::number, "double"));
  s.properties.set("value", or_null(Type::number, "double"));
  s.properties.set("ok", or_null(Type::boolean));
  s.required = {"name", "threshold"};
  return s;
}

// The keys are spelled as in the policy file, hence timeZone in a model that otherwise uses names
// such as bake_time. A window of the policy is answered unchanged.
ObjectSchema stage_window_schema() {
  ObjectSchema s =
      described(ObjectSchema{}, "A maintenance window of the policy (docs/spec-format.md §3.6).");
  s.properties.set("days", ArraySchema{typed(Type::string), "`mon` … `sun`."});
  s.properties.set("from", described(typed(Type::string), "`HH:MM`, local time."));
  s.properties.set("to", typed(Type::string));
  s.properties.set("timeZone", described(typed(Type::string), "IANA time zone."));
  s.required = {"days", "from", "to", "timeZone"};
  return s;
}

ObjectSchema stage_waiting_schema() {
  ObjectSchema s = typed(Type::string);
  // The values are listed by hand, unlike AgentKind or RolloutState, which come from their C++
  // enums. A new reason to wait has to be added here as well.
  for (const char* text : {"approval", "window"}) s.enumeration.emplace_back(text);
  return s;
}

ObjectSchema rollout_page_schema() { return page_of("Rollout"); }

// Wraps the list in an object with the single key "items". Callers register the result as "Items_"
// plus the item's name, and their responses refer to it by that name.
ObjectSchema items_schema(std::string_view item) {
  ObjectSchema s = described(ObjectSchema{}, "An unpaginated list (bounded by configuration).");
  s.properties.set("items", ArraySchema{schema_ref(item), std::nullopt});
  s.required = {"items"};
  return s;
}

// Left open, unlike the body for a pin: the handler ignores keys it does not know, such as
// dry_run.
ObjectSchema create_rollout_schema() {
  ObjectSchema s;
  s.properties.set("agent_kind", schema_ref("AgentKind"));
  s.properties.set("to_revision", typed(Type::integer, "int64"));
  // Left out, the policy that applies to the agent kind is taken, or a single stage if there is
  // none. An empty string is not the same as leaving it out; it is looked up as a name and
  // refused.
  s.properties.set("policy",
                   or_null(Type::string, std::nullopt,
                           "RolloutPolicy name; default is the policy for the agent kind."));
  s.required = {"agent_kind", "to_revision"};
  return s;
}

// rollout_id is nullable and not required, because a release does not need a rollout behind it:
// each tenant starts with one per kind.
ObjectSchema release_schema() {
  ObjectSchema s =
      described(ObjectSchema{}, "The revision an agent kind runs outside rollouts and pins.");
  s.properties.set("agent_kind", schema_ref("AgentKind"));
  s.properties.set("revision", typed(Type::integer, "int64"));
  s.properties.set("rollout_id", or_null(Type::string, "uuid", "The rollout that set it."));
  s.properties.set("set_at", typed(Type::string, "date-time"));
  s.required = {"agent_kind", "revision", "set_at"};
  return s;
}

// Each form requires its own keys, which is how a validator tells them apart. With one-of, an
// object that carries a selector, agent_kinds and agent_id together matches both forms and is
// therefore invalid.
OneOfSchema pin_target_schema() {
  ObjectSchema by_selector;
  by_selector.properties.set("selector", schema_ref("Selector"));
  by_selector.properties.set("agent_kinds", ArraySchema{schema_ref("AgentKind"), std::nullopt});
  by_selector.required = {"selector", "agent_kinds"};
  ObjectSchema one_agent;
  one_agent.properties.set("agent_id", typed(Type::string, "uuid"));
  one_agent.required = {"agent_id"};
  return OneOfSchema{{std::move(by_selector), std::move(one_agent)},
                     "What a pin holds: the agents of these kinds on the hosts a selector\n"
                     "matches, or one agent."};
}

// Joins the pin's own fields with PinTarget, so the two forms of target are described in one
// place. The object part must stay open: if it were closed, it would reject the selector or
// agent_id that the other part describes.
AllOfSchema pin_schema() {
  ObjectSchema s;
  s.properties.set("revision", typed(Type::integer, "int64"));
  s.properties.set("reason", typed(Type::string));
  s.properties.set("starts_at", described(typed(Type::string, "date-time"), "Default now."));
  s.properties.set("expires_at", or_null(Type::string, "date-time"));
  s.properties.set("id", typed(Type::string, "uuid"));
  ObjectSchema agents = described(typed(Type::integer), "Agents the pin applies to now.");
  // The integer has no format, so the bound is what tells clients that the count cannot be
  // negative.
  agents.minimum = 0;
  s.properties.set("agents", std::move(agents));
  s.properties.set("active_now", typed(Type::boolean));
  s.properties.set("created_by", ref_or_null("ActorRef"));
  s.properties.set("created_at", typed(Type::string, "date-time"));
  s.required = {"revision", "reason", "starts_at", "id", "agents", "active_now", "created_at"};
  return AllOfSchema{{schema_ref("PinTarget"), std::move(s)}, std::nullopt};
}

// The selector of a pin body is read by the handler; any JSON value gets
// that far.
ObjectSchema any_value_schema() {
  ObjectSchema s;
  // Names the JSON types one by one; integers are covered by number.
  s.types = {Type::object, Type::array, Type::string, Type::number, Type::boolean, Type::null};
  return s;
}

// Puts the keys of both target forms side by side as optional ones, where PinTarget separates
// them. That a body needs one form or the other is not expressed by this schema.
ObjectSchema pin_create_schema() {
  ObjectSchema s;
  s.properties.set("revision", typed(Type::integer, "int64"));
  s.properties.set("reason", typed(Type::string));
  s.properties.set("starts_at", or_null(Type::string, "date-time", "Default now."));
  s.properties.set("expires_at", or_null(Type::string, "date-time"));
  s.properties.set("selector", any_value_schema());
  // The flag makes the list itself nullable; its elements still have to be agent kinds.
  s.properties.set("agent_kinds", ArraySchema{.items = schema_ref("AgentKind"), .or_null = true});
  s.properties.set("agent_id", or_null(Type::string, "uuid"));
  s.required = {"revision", "reason"};
  // Keys beyond those listed are not admitted, so a misspelt expires_at does not pass as a pin
  // without an end.
  s.closed = true;
  return s;
}

// Adds the selector together with the schemas it builds on, so that callers need not know what
// those are.
void add_selector_schemas(NamedSchemas& out) {
  out.emplace_back("Selector", selector_schema());
  out.emplace_back("Labels", spec::describe_labels_schema());
  out.emplace_back("SelectorRequirement", selector_requirement_schema());
  add_selector_requirement_dependencies(out);
}

}  // namespace

// A named response that several operations can refer to. Its body points at "Rollout", so such an
// operation has to collect the rollout schemas too, as collect_rollout_action_schemas does.
NamedResponse describe_rollout_updated_response() {
  return {"RolloutUpdated", json_answer("New rollout state.", "Rollout")};
}

// Adds the rollout and what it refers to, directly or through its stages. A new schema_ref in one
// of those builders needs an entry here. "Selector" goes in twice, once by itself and once with
// its group.
void add_rollout_schemas(NamedSchemas& out) {
  out.emplace_back("Rollout", rollout_schema());
  out.push_back(named_enum_schema<core::AgentKind>());
  out.push_back(named_enum_schema<core::RolloutState>());
  out.emplace_back("RolloutStage", rollout_stage_schema());
  add_actor_ref_schemas(out);
  out.emplace_back("Selector", selector_schema());
  out.push_back(named_enum_schema<core::StageState>());
  out.emplace_back("Guardrail", guardrail_schema());
  out.emplace_back("StageWindow", stage_window_schema());
  out.emplace_back("StageWaiting", stage_waiting_schema());
  add_selector_schemas(out);
}

// PinTarget brings in Selector and AgentKind, which is why both are added here although the pin's
// own fields do not mention them.
void add_pin_schemas(NamedSchemas& out) {
  out.emplace_back("Pin", pin_schema());
  out.emplace_back("PinTarget", pin_target_schema());
  add_actor_ref_schemas(out);
  add_selector_schemas(out);
  out.push_back(named_enum_schema<core::AgentKind>());
}

// Nothing is required, so an empty object is a valid body, and so is a null reason.
void add_reason_schemas(NamedSchemas& out) {
  ObjectSchema s;
  s.properties.set("reason", or_null(Type::string));
  out.emplace_back("Reason", std::move(s));
}

void collect_rollout_action_schemas(NamedSchemas& out) {
  add_reason_schemas(out);
  add_rollout_schemas(out);
}

void collect_list_releases_schemas(NamedSchemas& out) {
  out.emplace_back("Release", release_schema());
  out.push_back(named_enum_schema<core::AgentKind>());
  out.emplace_back("Items_Release", items_schema("Release"));
}

// The problem schemas are needed because the 400 of this operation is written out in place.
// Creating a rollout refers to shared named responses instead and does not add them.
void collect_list_rollouts_schemas(NamedSchemas& out) {
  out.emplace_back("RolloutPage", rollout_page_schema());
  add_rollout_schemas(out);
  add_problem_schemas(out);
}

void collect_create_rollout_schemas(NamedSchemas& out) {
  out.emplace_back("CreateRollout", create_rollout_schema());
  add_rollout_schemas(out);
}

void collect_list_rollout_agents_schemas(NamedSchemas& out) {
  published::add_agent_page_schemas(out);
}

void collect_list_pins_schemas(NamedSchemas& out) {
  add_pin_schemas(out);
  out.emplace_back("Items_Pin", items_schema("Pin"));
}

// AgentKind is added here for the request body and again by add_pin_schemas for the answer.
void collect_create_pin_schemas(NamedSchemas& out) {
  out.emplace_back("PinCreate", pin_create_schema());
  out.push_back(named_enum_schema<core::AgentKind>());
  add_pin_schemas(out);
  add_problem_schemas(out);
}

// For operations whose description refers to no component of its own; it has the same signature as
// the other collectors and can stand in their place.
void collect_no_schemas(NamedSchemas&) {}

http::Operation describe_list_releases_operation() {
  return {.id = "listReleases",
          .responses = {{"200", json_answer("Release pointer per agent kind.", "Items_Release")}}};
}

http::Operation describe_list_rollouts_operation() {
  http::Operation op{.id = "listRollouts"};
  // state and agent_kind are plain strings, not references to the enums, because one value can
  // hold several names separated by commas. The revision filter uses the range of change_sets: a
  // rollout from 2 to 4 is found by 3 and 4, not by 2.
  op.parameters = {
      query_parameter("state", typed(Type::string), "States (`RolloutState`), comma-separated."),
      query_parameter("agent_kind", typed(Type::string), "Agent kinds (`AgentKind`), comma-separated."),
      query_parameter("revision", typed(Type::integer, "int64"),
                  "Only rollouts that deliver this revision (from_revision < revision ≤ "
                  "to_revision), e.g. a change set's merged revision.")};
  // Appended after the filters, so the filters come first in the document.
  for (auto& param : page_params()) op.parameters.push_back(std::move(param));
  op.responses = {{"200", json_answer("Rollouts.", "RolloutPage")},
                  {"400", problem_response("`invalid_state`: `state` names no `RolloutState`;\n"
                                           "`invalid_agent_kind`: `agent_kind` names no "
                                           "`AgentKind`.")}};
  return op;
}

http::Operation describe_create_rollout_operation() {
  http::Operation op{.id = "createRollout",
                     .summary =
                         "Start a rollout to a revision (e.g. to deliver waiting change "
                         "sets). 422 if the revision references a Secret absent at the "
                         "latest revision."};
  op.parameters = {idempotency_key_param()};
  op.request_body = json_body("CreateRollout");
  // 409 is the answer while another rollout of the kind is active; 422 covers refused values, such
  // as a revision that is not newer than the release.
  op.responses = {{"201", json_answer("Started.", "Rollout")},
                  {"409", response_ref(conflict_response().first)},
                  {"422", response_ref(validation_failed_response().first)}};
  return op;
}

http::Operation describe_get_rollout_operation() {
  http::Operation op{.id = "getRollout"};
  op.parameters = {rollout_id_param()};
  op.responses = {{"200", json_answer("Rollout with stages and guardrail values.", "Rollout")},
                  {"404", response_ref(not_found_response().first)}};
  return op;
}

http::Operation describe_list_rollout_agents_operation() {
  http::Operation op{.id = "listRolloutAgents"};
  // The stage is chosen by its integer position, not by its name.
  op.parameters = {rollout_id_param(), query_parameter("stage", typed(Type::integer, "int32"))};
  for (auto& param : page_params()) op.parameters.push_back(std::move(param));
  op.responses = {
      {"200", json_answer("Assigned agents with baseline and current state.", "AgentPage")},
      {"404", response_ref(not_found_response().first)}};
  return op;
}

http::Operation describe_list_pins_operation() {
  return {.id = "listPins",
          .responses = {{"200", json_answer("Pins, including scheduled ones.", "Items_Pin")}}};
}

http::Operation describe_create_pin_operation() {
  http::Operation op{.id = "createPin"};
  op.parameters = {idempotency_key_param()};
  op.request_body = json_body("PinCreate");
  // Written out in place rather than as the shared validation response, so it can name its one
  // reason; this is why the collector for this operation adds the problem schemas.
  op.responses = {{"201", json_answer("Created.", "Pin")},
                  {"422", response_with("The revision references a Secret absent at the latest "
                                        "revision.",
                                        "application/problem+json", schema_ref("Problem"))}};
  return op;
}

http::Operation describe_delete_pin_operation() {
  http::Operation op{.id = "deletePin"};
  // Uses the general id parameter, not rollout_id_param, since a pin has no number by which it
  // could be addressed.
  op.parameters = {id_parameter()};
  // A 204 has no body, so the response gets no content, just the description that OpenAPI requires
  // of each response.
  Response removed;
  removed.description = "Removed; affected agents follow the release again.";
  op.responses = {{"204", std::move(removed)}, {"404", response_ref(not_found_response().first)}};
  return op;
}

}  // namespace td::api::mgmt::rollouts
