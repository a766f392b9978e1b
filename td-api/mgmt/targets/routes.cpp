/*
 * Builds the router for target sets, monitors and environments, tying each method and path to its
 * operation description, tag, schema collector and handler. One tenant context step, made from the
 * shared state, goes into each handler wrapper. The extractor types in a wrapper's template list
 * follow the order of the handler's parameters after the tenant, so the two must change together.
 * The reads go through tenant_work, while the one POST is a coroutine and goes through
 * handler_call.
 */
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
using core::api::PageQuery;

// The tags under which the operations are filed. They view string literals, so they stay valid for
// as long as the router does.
constexpr std::string_view TARGETS = "targets";
constexpr std::string_view MONITORS = "monitors";
constexpr std::string_view TESTS = "tests";

}  // namespace

http::Router register_target_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  auto step = auth::tenant_context_step(state);

  router.route("GET", "/api/v1/targets", describe_list_target_sets_operation(), TARGETS,
               collect_list_target_sets_schemas, tenant_work<>(step, list_target_sets));
  router.route(
      "GET", "/api/v1/targets/{name}", describe_get_target_set_operation(), TARGETS,
      collect_get_target_set_schemas,
      tenant_work<PathParam<"name">, QueryParams<api::TargetSetQuery>>(step, get_target_set));
  router.route("GET", "/api/v1/targets/{name}/versions",
               describe_list_target_set_versions_operation(), TARGETS,
               collect_list_target_set_versions_schemas,
               tenant_work<PathParam<"name">>(step, list_target_set_versions));
  // The version is extracted as a 32-bit integer, so a path such as versions/x is answered with
  // 400 and the handler works with a number.
  router.route("GET", "/api/v1/targets/{name}/versions/{version}",
               describe_get_target_set_version_operation(), TARGETS,
               collect_get_target_set_version_schemas,
               tenant_work<PathParam<"name">, PathParam<"version", std::int32_t>>(
                   step, get_target_set_version));
  router.route(
      "GET", "/api/v1/targets/{name}/versions/{version}/diff",
      describe_diff_target_set_versions_operation(), TARGETS,
      collect_diff_target_set_versions_schemas,
      tenant_work<PathParam<"name">, PathParam<"version", std::int32_t>, QueryParams<DiffQuery>>(
          step, diff_target_set_versions));
  router.route("GET", "/api/v1/targets/{name}/runs", describe_list_target_set_runs_operation(),
               TARGETS, collect_list_target_set_runs_schemas,
               tenant_work<PathParam<"name">>(step, list_target_set_runs));

  router.route(
      "GET", "/api/v1/monitors", describe_list_monitors_operation(), MONITORS,
      collect_list_monitors_schemas,
      tenant_work<QueryParams<api::MonitorListQuery>, QueryParams<PageQuery>>(step, list_monitors));
  router.route("GET", "/api/v1/monitors/{name}", describe_get_monitor_operation(), MONITORS,
               collect_get_monitor_schemas, tenant_work<PathParam<"name">>(step, get_monitor));
  // Both query types read the same query string: one takes the run filters, the other the limit
  // and cursor.
  router.route(
      "GET", "/api/v1/monitors/{name}/runs", describe_list_monitor_runs_operation(), MONITORS,
      collect_list_monitor_runs_schemas,
      tenant_work<PathParam<"name">, QueryParams<api::TestRunsQuery>, QueryParams<PageQuery>>(
          step, list_monitor_runs));
  // The coroutine takes its arguments by value, so they live in its frame and stay valid while it
  // waits for the runners' answers. Plain references to the request could end before the wait
  // does.
  router.route("POST", "/api/v1/monitors/{name}/runs", describe_run_monitor_operation(), MONITORS,
               register_run_monitor_schemas,
               handler_call<PathParam<"name">, JsonBody<api::RunNowBody>>(
                   step,
                   [](TenantAuth auth, PathParam<"name"> name,
                      JsonBody<api::RunNowBody> body) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await run_monitor_now(std::move(auth), name.value, body.value);
                   }));

  // Environments have no tag of their own and are filed with the tests. The list is paged in the
  // same way as the monitors.
  router.route("GET", "/api/v1/environments", describe_list_environments_operation(), TESTS,
               collect_list_environments_schemas,
               tenant_work<QueryParams<EnvironmentListQuery>, QueryParams<PageQuery>>(
                   step, list_environments));
  router.route("GET", "/api/v1/environments/{name}", describe_get_environment_operation(), TESTS,
               collect_get_environment_schemas,
               tenant_work<PathParam<"name">>(step, get_environment));
  return router;
}

}  // namespace td::api::mgmt::targets
