#include "td-api/mgmt/targets/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/targets/descriptions.hpp"
#include "td-api/mgmt/targets/environments.hpp"
#include "td-api/mgmt/targets/monitors.hpp"
#include "td-api/mgmt/targets/run_now.hpp"
#include "td-api/mgmt/targets/target_sets.hpp"

namespace td::api::mgmt::targets {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;
using common::JsonBody;
using common::PathParam;
using common::QueryParams;
using core::api::PageQuery;

constexpr std::string_view TARGETS = "targets";
constexpr std::string_view MONITORS = "monitors";
constexpr std::string_view TESTS = "tests";

}  // namespace

http::Router register_target_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  auto step = auth::tenant_context_step(state);

  router.route("GET", "/api/v1/targets", describe_list_target_sets_operation(), TARGETS,
               collect_list_target_sets_schemas,
               handler_call<>(step, [](TenantAuth auth) -> asio::awaitable<HandlerAnswer> {
                 co_return co_await blocking(auth, [&] { return list_target_sets(auth); });
               }));
  router.route("GET", "/api/v1/targets/{name}", describe_get_target_set_operation(), TARGETS,
               collect_get_target_set_schemas,
               handler_call<PathParam<"name">, QueryParams<api::TargetSetQuery>>(
                   step,
                   [](TenantAuth auth, PathParam<"name"> name,
                      QueryParams<api::TargetSetQuery> query) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return get_target_set(auth, name.value, query.value); });
                   }));
  router.route("GET", "/api/v1/targets/{name}/versions",
               describe_list_target_set_versions_operation(), TARGETS,
               collect_list_target_set_versions_schemas,
               handler_call<PathParam<"name">>(
                   step, [](TenantAuth auth, PathParam<"name"> name) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return list_target_set_versions(auth, name.value); });
                   }));
  router.route("GET", "/api/v1/targets/{name}/versions/{version}",
               describe_get_target_set_version_operation(), TARGETS,
               collect_get_target_set_version_schemas,
               handler_call<PathParam<"name">, PathParam<"version", std::int32_t>>(
                   step,
                   [](TenantAuth auth, PathParam<"name"> name,
                      PathParam<"version", std::int32_t> version) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth, [&] {
                       return get_target_set_version(auth, name.value, version.value);
                     });
                   }));
  router.route("GET", "/api/v1/targets/{name}/versions/{version}/diff",
               describe_diff_target_set_versions_operation(), TARGETS,
               collect_diff_target_set_versions_schemas,
               handler_call<PathParam<"name">, PathParam<"version", std::int32_t>,
                            QueryParams<DiffQuery>>(
                   step,
                   [](TenantAuth auth, PathParam<"name"> name,
                      PathParam<"version", std::int32_t> version,
                      QueryParams<DiffQuery> query) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth, [&] {
                       return diff_target_set_versions(auth, name.value, version.value,
                                                       query.value);
                     });
                   }));
  router.route("GET", "/api/v1/targets/{name}/runs", describe_list_target_set_runs_operation(),
               TARGETS, collect_list_target_set_runs_schemas,
               handler_call<PathParam<"name">>(
                   step, [](TenantAuth auth, PathParam<"name"> name) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return list_target_set_runs(auth, name.value); });
                   }));

  router.route("GET", "/api/v1/monitors", describe_list_monitors_operation(), MONITORS,
               collect_list_monitors_schemas,
               handler_call<QueryParams<api::MonitorListQuery>, QueryParams<PageQuery>>(
                   step,
                   [](TenantAuth auth, QueryParams<api::MonitorListQuery> query,
                      QueryParams<PageQuery> page) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return list_monitors(auth, query.value, page.value); });
                   }));
  router.route("GET", "/api/v1/monitors/{name}", describe_get_monitor_operation(), MONITORS,
               collect_get_monitor_schemas,
               handler_call<PathParam<"name">>(
                   step, [](TenantAuth auth, PathParam<"name"> name) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth, [&] { return get_monitor(auth, name.value); });
                   }));
  router.route("GET", "/api/v1/monitors/{name}/runs", describe_list_monitor_runs_operation(),
               MONITORS, collect_list_monitor_runs_schemas,
               handler_call<PathParam<"name">, QueryParams<api::TestRunsQuery>,
                            QueryParams<PageQuery>>(
                   step,
                   [](TenantAuth auth, PathParam<"name"> name,
                      QueryParams<api::TestRunsQuery> filter,
                      QueryParams<PageQuery> page) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth, [&] {
                       return list_monitor_runs(auth, name.value, filter.value, page.value);
                     });
                   }));
  router.route("POST", "/api/v1/monitors/{name}/runs", describe_run_monitor_operation(), MONITORS,
               register_run_monitor_schemas,
               handler_call<PathParam<"name">, JsonBody<api::RunNowBody>>(
                   step,
                   [](TenantAuth auth, PathParam<"name"> name,
                      JsonBody<api::RunNowBody> body) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await run_monitor_now(std::move(auth), name.value, body.value);
                   }));

  router.route("GET", "/api/v1/environments", describe_list_environments_operation(), TESTS,
               collect_list_environments_schemas,
               handler_call<QueryParams<EnvironmentListQuery>, QueryParams<PageQuery>>(
                   step,
                   [](TenantAuth auth, QueryParams<EnvironmentListQuery> query,
                      QueryParams<PageQuery> page) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return list_environments(auth, query.value, page.value); });
                   }));
  router.route("GET", "/api/v1/environments/{name}", describe_get_environment_operation(), TESTS,
               collect_get_environment_schemas,
               handler_call<PathParam<"name">>(
                   step, [](TenantAuth auth, PathParam<"name"> name) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth,
                                                 [&] { return get_environment(auth, name.value); });
                   }));
  return router;
}

}  // namespace td::api::mgmt::targets
