#include "td-api/mgmt/agents/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/agents/agent.hpp"
#include "td-api/mgmt/agents/descriptions.hpp"
#include "td-api/mgmt/agents/fleet.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"

namespace td::api::mgmt::agents {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;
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
  return router;
}

}  // namespace td::api::mgmt::agents
