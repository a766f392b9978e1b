/*
 * Builds the router for the agent endpoints of the management API. Each entry joins a method and
 * path with its operation description, the shared tag, a function that collects its schemas, and a
 * handler wrapped by tenant_work. The wrapper's template arguments name what is taken from the
 * request, path id first, then query or JSON body, and the handler receives these after the tenant
 * context. All wrappers are given the same application state.
 */
#include "td-api/mgmt/agents/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/agents/actions.hpp"
#include "td-api/mgmt/agents/agent.hpp"
#include "td-api/mgmt/agents/descriptions.hpp"
#include "td-api/mgmt/agents/fleet.hpp"
#include "td-api/mgmt/agents/queue.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"

namespace td::api::mgmt::agents {

namespace {

using core::api::PageQuery;

// The tag passed with every route below; the route test looks for it on each documented operation
// under this prefix.
constexpr std::string_view TAG = "agents";

}  // namespace

// The state is passed on as a copyable shared pointer and must not be moved into one of the calls,
// since that would leave the later routes with a null pointer.
http::Router register_agent_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  // Three extractors share one query string here: sorting, filters and paging are separate types
  // but arrive side by side.
  router.route("GET", "/api/v1/agents", describe_list_agents_operation(), TAG,
               collect_list_agents_schemas,
               tenant_work<QueryParams<api::AgentSortQuery>, QueryParams<api::AgentFilterQuery>,
                           QueryParams<PageQuery>>(state, list_agents));
  router.route("GET", "/api/v1/agents/summary", describe_agent_summary_operation(), TAG,
               collect_agent_summary_schemas,
               tenant_work<QueryParams<api::AgentSummaryQuery>>(state, agent_summary));
  router.route("GET", "/api/v1/agents/history", describe_agent_history_operation(), TAG,
               collect_agent_history_schemas,
               tenant_work<QueryParams<api::AgentHistoryQuery>>(state, agent_history));
  router.route("GET", "/api/v1/agents/facets", describe_agent_facets_operation(), TAG,
               collect_agent_facets_schemas,
               tenant_work<QueryParams<api::AgentFilterQuery>>(state, list_agent_facets));
  router.route("GET", "/api/v1/agents/{id}", describe_get_agent_operation(), TAG,
               collect_get_agent_schemas, tenant_work<PathParam<"id">>(state, get_agent_detail));
  // Same path as the GET above, told apart by the method. The DELETE routes and the credential
  // revocation register just the problem schemas, not a record of their own.
  router.route("DELETE", "/api/v1/agents/{id}", describe_forget_agent_operation(), TAG,
               collect_problem_schemas, tenant_work<PathParam<"id">>(state, forget_agent));
  router.route("GET", "/api/v1/agents/{id}/events", describe_list_agent_events_operation(), TAG,
               collect_list_agent_events_schemas,
               tenant_work<PathParam<"id">, QueryParams<PageQuery>>(state, list_agent_events));
  router.route(
      "GET", "/api/v1/agents/{id}/logs", describe_list_agent_logs_operation(), TAG,
      collect_list_agent_logs_schemas,
      tenant_work<PathParam<"id">, QueryParams<api::AgentLogQuery>, QueryParams<PageQuery>>(
          state, list_agent_logs));
  router.route("GET", "/api/v1/agents/{id}/components", describe_list_agent_components_operation(),
               TAG, collect_list_agent_components_schemas,
               tenant_work<PathParam<"id">>(state, list_agent_components));
  router.route(
      "GET", "/api/v1/agents/{id}/config", describe_get_agent_config_operation(), TAG,
      collect_get_agent_config_schemas,
      tenant_work<PathParam<"id">, QueryParams<api::AgentConfigQuery>>(state, get_agent_config));
  // The extractors must match the handler's parameters after the TenantAuth in order and type: the
  // id, then the PageQuery for list_agent_actions, and the id, then the ActionBody for
  // post_agent_action.
  router.route("GET", "/api/v1/agents/{id}/actions", describe_list_agent_actions_operation(), TAG,
               collect_list_agent_actions_schemas,
               tenant_work<PathParam<"id">, QueryParams<PageQuery>>(state, list_agent_actions));
  router.route("POST", "/api/v1/agents/{id}/actions", describe_create_agent_action_operation(), TAG,
               collect_create_agent_action_schemas,
               tenant_work<PathParam<"id">, JsonBody<api::ActionBody>>(state, post_agent_action));
  router.route(
      "POST", "/api/v1/agents/{id}/quarantine", describe_quarantine_agent_operation(), TAG,
      collect_quarantine_agent_schemas,
      tenant_work<PathParam<"id">, JsonBody<api::QuarantineBody>>(state, quarantine_agent));
  // Quarantine and drain each work as a pair on one path: POST with a body sets the state, and
  // DELETE without a body lifts it.
  router.route("DELETE", "/api/v1/agents/{id}/quarantine", describe_release_agent_operation(), TAG,
               collect_problem_schemas, tenant_work<PathParam<"id">>(state, release_agent));
  router.route("POST", "/api/v1/agents/{id}/drain", describe_drain_agent_operation(), TAG,
               collect_drain_agent_schemas,
               tenant_work<PathParam<"id">, JsonBody<api::DrainBody>>(state, drain_agent));
  router.route("DELETE", "/api/v1/agents/{id}/drain", describe_resume_agent_operation(), TAG,
               collect_problem_schemas, tenant_work<PathParam<"id">>(state, resume_agent));
  router.route("POST", "/api/v1/agents/{id}/approve", describe_approve_agent_operation(), TAG,
               collect_approve_agent_schemas,
               tenant_work<PathParam<"id">, JsonBody<api::ApproveBody>>(state, approve_agent));
  // Has no PathParam: `bulk` is a fixed segment, and the JSON body is the handler's whole input.
  router.route("POST", "/api/v1/agents/bulk", describe_bulk_agents_operation(), TAG,
               collect_bulk_agents_schemas,
               tenant_work<JsonBody<api::AgentBulk>>(state, bulk_agents));
  router.route("POST", "/api/v1/agents/{id}/revoke-credential",
               describe_revoke_agent_credential_operation(), TAG, collect_problem_schemas,
               tenant_work<PathParam<"id">>(state, revoke_agent_credential));
  return router;
}

}  // namespace td::api::mgmt::agents
