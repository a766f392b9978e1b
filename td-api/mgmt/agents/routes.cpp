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

namespace asio = boost::asio;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;
using common::JsonBody;
using common::PathParam;
using common::QueryParams;
using core::api::PageQuery;

constexpr std::string_view TAG = "agents";

}  // namespace

http::Router register_agent_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route(
      "GET", "/api/v1/agents", describe_list_agents_operation(), TAG, collect_list_agents_schemas,
      handler_call<QueryParams<api::AgentSortQuery>, QueryParams<api::AgentFilterQuery>,
                   QueryParams<PageQuery>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, QueryParams<api::AgentSortQuery> sort,
             QueryParams<api::AgentFilterQuery> filter,
             QueryParams<PageQuery> page) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(
                auth, [&] { return list_agents(auth, sort.value, filter.value, page.value); });
          }));
  router.route(
      "GET", "/api/v1/agents/summary", describe_agent_summary_operation(), TAG,
      collect_agent_summary_schemas,
      handler_call<QueryParams<api::AgentSummaryQuery>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth,
             QueryParams<api::AgentSummaryQuery> query) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(auth, [&] { return agent_summary(auth, query.value); });
          }));
  router.route(
      "GET", "/api/v1/agents/history", describe_agent_history_operation(), TAG,
      collect_agent_history_schemas,
      handler_call<QueryParams<api::AgentHistoryQuery>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth,
             QueryParams<api::AgentHistoryQuery> query) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(auth, [&] { return agent_history(auth, query.value); });
          }));
  router.route(
      "GET", "/api/v1/agents/facets", describe_agent_facets_operation(), TAG,
      collect_agent_facets_schemas,
      handler_call<QueryParams<api::AgentFilterQuery>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth,
             QueryParams<api::AgentFilterQuery> filter) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(auth,
                                        [&] { return list_agent_facets(auth, filter.value); });
          }));
  router.route("GET", "/api/v1/agents/{id}", describe_get_agent_operation(), TAG,
               collect_get_agent_schemas,
               handler_call<PathParam<"id">>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth,
                                                 [&] { return get_agent_detail(auth, id.value); });
                   }));
  router.route("DELETE", "/api/v1/agents/{id}", describe_forget_agent_operation(), TAG,
               collect_problem_schemas,
               handler_call<PathParam<"id">>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth,
                                                 [&] { return forget_agent(auth, id.value); });
                   }));
  router.route(
      "GET", "/api/v1/agents/{id}/events", describe_list_agent_events_operation(), TAG,
      collect_list_agent_events_schemas,
      handler_call<PathParam<"id">, QueryParams<PageQuery>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id,
             QueryParams<PageQuery> page) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(
                auth, [&] { return list_agent_events(auth, id.value, page.value); });
          }));
  router.route(
      "GET", "/api/v1/agents/{id}/logs", describe_list_agent_logs_operation(), TAG,
      collect_list_agent_logs_schemas,
      handler_call<PathParam<"id">, QueryParams<api::AgentLogQuery>, QueryParams<PageQuery>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id, QueryParams<api::AgentLogQuery> query,
             QueryParams<PageQuery> page) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(
                auth, [&] { return list_agent_logs(auth, id.value, query.value, page.value); });
          }));
  router.route("GET", "/api/v1/agents/{id}/components",
               describe_list_agent_components_operation(), TAG,
               collect_list_agent_components_schemas,
               handler_call<PathParam<"id">>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return list_agent_components(auth, id.value); });
                   }));
  router.route(
      "GET", "/api/v1/agents/{id}/config", describe_get_agent_config_operation(), TAG,
      collect_get_agent_config_schemas,
      handler_call<PathParam<"id">, QueryParams<api::AgentConfigQuery>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id,
             QueryParams<api::AgentConfigQuery> query) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(
                auth, [&] { return get_agent_config(auth, id.value, query.value); });
          }));
  router.route(
      "GET", "/api/v1/agents/{id}/actions", describe_list_agent_actions_operation(), TAG,
      collect_list_agent_actions_schemas,
      handler_call<PathParam<"id">, QueryParams<PageQuery>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id,
             QueryParams<PageQuery> page) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(
                auth, [&] { return list_agent_actions(auth, id.value, page.value); });
          }));
  router.route(
      "POST", "/api/v1/agents/{id}/actions", describe_create_agent_action_operation(), TAG,
      collect_create_agent_action_schemas,
      handler_call<PathParam<"id">, JsonBody<api::ActionBody>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id,
             JsonBody<api::ActionBody> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(
                auth, [&] { return post_agent_action(auth, id.value, body.value); });
          }));
  router.route(
      "POST", "/api/v1/agents/{id}/quarantine", describe_quarantine_agent_operation(), TAG,
      collect_quarantine_agent_schemas,
      handler_call<PathParam<"id">, JsonBody<api::QuarantineBody>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id,
             JsonBody<api::QuarantineBody> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(
                auth, [&] { return quarantine_agent(auth, id.value, body.value); });
          }));
  router.route("DELETE", "/api/v1/agents/{id}/quarantine", describe_release_agent_operation(),
               TAG, collect_problem_schemas,
               handler_call<PathParam<"id">>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth,
                                                 [&] { return release_agent(auth, id.value); });
                   }));
  router.route(
      "POST", "/api/v1/agents/{id}/drain", describe_drain_agent_operation(), TAG,
      collect_drain_agent_schemas,
      handler_call<PathParam<"id">, JsonBody<api::DrainBody>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id,
             JsonBody<api::DrainBody> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(auth,
                                        [&] { return drain_agent(auth, id.value, body.value); });
          }));
  router.route("DELETE", "/api/v1/agents/{id}/drain", describe_resume_agent_operation(), TAG,
               collect_problem_schemas,
               handler_call<PathParam<"id">>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth,
                                                 [&] { return resume_agent(auth, id.value); });
                   }));
  router.route(
      "POST", "/api/v1/agents/{id}/approve", describe_approve_agent_operation(), TAG,
      collect_approve_agent_schemas,
      handler_call<PathParam<"id">, JsonBody<api::ApproveBody>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id,
             JsonBody<api::ApproveBody> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(auth,
                                        [&] { return approve_agent(auth, id.value, body.value); });
          }));
  router.route("POST", "/api/v1/agents/bulk", describe_bulk_agents_operation(), TAG,
               collect_bulk_agents_schemas,
               handler_call<JsonBody<api::AgentBulk>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth,
                      JsonBody<api::AgentBulk> body) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth,
                                                 [&] { return bulk_agents(auth, body.value); });
                   }));
  router.route(
      "POST", "/api/v1/agents/{id}/revoke-credential",
      describe_revoke_agent_credential_operation(), TAG, collect_problem_schemas,
      handler_call<PathParam<"id">>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(auth,
                                        [&] { return revoke_agent_credential(auth, id.value); });
          }));
  return router;
}

}  // namespace td::api::mgmt::agents
