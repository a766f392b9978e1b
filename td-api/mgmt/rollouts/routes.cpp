#include "td-api/mgmt/rollouts/routes.hpp"

#include <string>
#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/rollouts/read.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/rollout.hpp"

namespace td::api::mgmt::rollouts {

namespace {

namespace asio = boost::asio;
using namespace openapi;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;
using common::PathParam;
using common::QueryParams;

constexpr std::string_view TAG = "rollouts";
constexpr std::string_view COLLECTION = "/api/v1/rollouts";
constexpr std::string_view ONE = "/api/v1/rollouts/{id}";

Parameter query_param(std::string name, Schema schema, std::optional<std::string> text = {}) {
  return {.name = std::move(name),
          .location = ParameterLocation::query,
          .required = false,
          .description = std::move(text),
          .schema = std::move(schema)};
}

ObjectSchema described(ObjectSchema schema, std::string text) {
  schema.description = std::move(text);
  return schema;
}

// A reference that may be null, with the description on the one-of.
OneOfSchema ref_or_null(std::string_view component, std::optional<std::string> text = {}) {
  return OneOfSchema{{schema_ref(component), typed(Type::null)}, std::move(text)};
}

ObjectSchema rollout_schema() {
  ObjectSchema s;
  s.properties.set("id", typed(Type::string, "uuid"));
  s.properties.set("number", typed(Type::integer, "int64"));
  s.properties.set("agent_kind", schema_ref("AgentKind"));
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
  s.properties.set("current_stage", or_null(Type::integer, "int32"));
  s.properties.set("stages", ArraySchema{schema_ref("RolloutStage"), std::nullopt});
  s.properties.set("halt_reason", or_null(Type::string, std::nullopt,
                                          "Why the rollout halted: set by the halt, kept when it "
                                          "is aborted,\ncleared when it is resumed."));
  s.properties.set("created_by", ref_or_null("ActorRef"));
  s.properties.set("created_at", typed(Type::string, "date-time"));
  s.properties.set("finished_at", or_null(Type::string, "date-time"));
  s.required = {"id",          "number", "agent_kind", "change_sets", "from_revision",
                "to_revision", "state",  "stages",     "created_at"};
  return s;
}

ObjectSchema rollout_stage_schema() {
  ObjectSchema s;
  s.properties.set("idx", typed(Type::integer, "int32"));
  s.properties.set("name", typed(Type::string));
  s.properties.set("selector", schema_ref("Selector"));
  s.properties.set("bake_time", typed(Type::string));
  s.properties.set("state", OneOfSchema{{schema_ref("StageState")},
                                        "Semantics in schema.md (`rollout_stage_state`)."});
  s.properties.set("agents_total", or_null(Type::integer, "int32"));
  s.properties.set("agents_applied", or_null(Type::integer, "int64"));
  s.properties.set("guardrails", ArraySchema{schema_ref("Guardrail"), std::nullopt});
  s.properties.set("started_at", or_null(Type::string, "date-time"));
  s.properties.set("finished_at", or_null(Type::string, "date-time"));
  s.properties.set("approval",
                   described(typed(Type::boolean), "The stage starts only after an approval."));
  s.properties.set("windows", ArraySchema{schema_ref("StageWindow"),
                                          "The stage starts only within these windows."});
  s.properties.set("waiting", ref_or_null("StageWaiting",
                                          "A pending stage waiting for its `approval` or a "
                                          "`window`."));
  s.properties.set("approved_by", ref_or_null("ActorRef"));
  s.properties.set("approved_at", or_null(Type::string, "date-time"));
  s.properties.set("started_by", ref_or_null("ActorRef",
                                             "Started outside its windows by an "
                                             "operator, with the reason."));
  s.properties.set("start_reason", or_null(Type::string));
  s.required = {"idx",   "name",       "selector", "bake_time",
                "state", "guardrails", "approval", "windows"};
  return s;
}

ObjectSchema guardrail_schema() {
  ObjectSchema s;
  ObjectSchema name = typed(Type::string);
  name.example = boost::json::value("minInSyncRatio");
  s.properties.set("name", std::move(name));
  s.properties.set("threshold", typed(Type::number, "double"));
  s.properties.set("value", or_null(Type::number, "double"));
  s.properties.set("ok", or_null(Type::boolean));
  s.required = {"name", "threshold"};
  return s;
}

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
  for (const char* text : {"approval", "window"}) s.enumeration.emplace_back(text);
  return s;
}

ObjectSchema rollout_page_schema() {
  ObjectSchema s;
  s.properties.set("items", ArraySchema{schema_ref("Rollout"), std::nullopt});
  s.properties.set("next_cursor", or_null(Type::string));
  s.required = {"items"};
  return s;
}

// The Rollout record and every schema it refers to.
void add_rollout_schemas(NamedSchemas& out) {
  out.emplace_back("Rollout", rollout_schema());
  out.emplace_back("RolloutStage", rollout_stage_schema());
  out.emplace_back("Guardrail", guardrail_schema());
  out.emplace_back("StageWindow", stage_window_schema());
  out.emplace_back("StageWaiting", stage_waiting_schema());
  out.push_back(named_enum_schema<core::AgentKind>());
  out.push_back(named_enum_schema<core::RolloutState>());
  out.push_back(named_enum_schema<core::StageState>());
  out.emplace_back("Selector", selector_schema());
  out.emplace_back("Labels", spec::describe_labels_schema());
  out.emplace_back("SelectorRequirement", selector_requirement_schema());
  add_selector_requirement_dependencies(out);
  add_actor_ref_schemas(out);
}

void collect_list_schemas(NamedSchemas& out) {
  out.emplace_back("RolloutPage", rollout_page_schema());
  add_rollout_schemas(out);
}

http::Operation list_operation() {
  return {
      .id = "listRollouts",
      .parameters =
          {query_param("state", typed(Type::string), "States (`RolloutState`), comma-separated."),
           query_param("agent_kind", typed(Type::string),
                       "Agent kinds (`AgentKind`), comma-separated."),
           query_param("revision", typed(Type::integer, "int64"),
                       "Only rollouts that deliver this revision (from_revision < revision ≤ "
                       "to_revision), e.g. a change set's merged revision."),
           query_param("limit", typed(Type::integer, "int64"),
                       "Rows per page: default 100, at most 1000, unless the operation names "
                       "other bounds."),
           query_param("cursor", typed(Type::string), "The `next_cursor` of the previous page.")},
      .responses = {
          {"200", response_with("Rollouts.", "application/json", schema_ref("RolloutPage"))}}};
}

http::Operation get_operation() {
  return {.id = "getRollout",
          .parameters = {{.name = "id",
                          .location = ParameterLocation::path,
                          .required = true,
                          .description = "Rollout uuid or number.",
                          .schema = typed(Type::string)}},
          .responses = {{"200", response_with("Rollout with stages and guardrail values.",
                                              "application/json", schema_ref("Rollout"))}}};
}

}  // namespace

http::Router rollout_routes(std::shared_ptr<server::AppState> state) {
  http::Router router;
  router.route("GET", COLLECTION, list_operation(), TAG, collect_list_schemas,
               handler_call<QueryParams<api::RolloutListQuery>, QueryParams<core::api::PageQuery>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, QueryParams<api::RolloutListQuery> query,
                      QueryParams<core::api::PageQuery> page) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return list_rollouts(auth, query.value, page.value); });
                   }));
  router.route("GET", ONE, get_operation(), TAG, add_rollout_schemas,
               handler_call<PathParam<"id">>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth, [&] { return get_rollout(auth, id.value); });
                   }));
  return router;
}

}  // namespace td::api::mgmt::rollouts
