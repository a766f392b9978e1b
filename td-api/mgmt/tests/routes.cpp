/*
 * Builds the router for Tests, their runs, evidence and history, and the Chrome recording import.
 * Each route pairs a path with its operation description, the shared tag, a schema collector and a
 * handler wrapper. The GET routes go through tenant_work, whose template arguments name what is
 * read from the request for the handler; the POST import runs a tenant context step first and then
 * a blocking import.
 */
#include "td-api/mgmt/tests/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/script_checked.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/tests/descriptions.hpp"
#include "td-api/mgmt/tests/runs.hpp"
#include "td-api/mgmt/tests/tests.hpp"

namespace td::api::mgmt::tests {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;
using core::api::PageQuery;

constexpr std::string_view TAG = "tests";

}  // namespace

http::Router register_test_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  // Three query records read the same query string here: filters, revision and paging.
  router.route("GET", "/api/v1/tests", describe_list_tests_operation(), TAG,
               collect_list_tests_schemas,
               tenant_work<QueryParams<api::TestListQuery>, QueryParams<api::TestRevisionQuery>,
                           QueryParams<PageQuery>>(state, list_tests));
  router.route(
      "GET", "/api/v1/tests/{name}", describe_get_test_operation(), TAG, collect_get_test_schemas,
      tenant_work<PathParam<"name">, QueryParams<api::TestRevisionQuery>>(state, get_test));
  router.route(
      "GET", "/api/v1/tests/{name}/runs", describe_list_test_runs_operation(), TAG,
      collect_list_test_runs_schemas,
      tenant_work<PathParam<"name">, QueryParams<api::TestRunsQuery>, QueryParams<PageQuery>>(
          state, list_test_runs));
  router.route(
      "GET", "/api/v1/tests/{name}/history", describe_get_test_history_operation(), TAG,
      collect_get_test_history_schemas,
      tenant_work<PathParam<"name">, QueryParams<api::TestHistoryQuery>>(state, get_test_history));
  router.route("GET", "/api/v1/test-runs/{id}", describe_get_test_run_operation(), TAG,
               collect_get_test_run_schemas, tenant_work<PathParam<"id">>(state, get_test_run));
  // The request headers are passed on because the answer depends on Range and If-None-Match.
  router.route(
      "GET", "/api/v1/test-runs/{id}/evidence/{idx}", describe_get_test_evidence_operation(), TAG,
      collect_get_test_evidence_schemas,
      tenant_work<PathParam<"id">, PathParam<"idx">, RequestHeaders>(state, get_test_evidence));
  // The import uses handler_call directly, with the tenant context step supplying the TenantAuth
  // that the lambda takes before the body.
  router.route("POST", "/api/v1/tools/tests/import-chrome", describe_import_chrome_operation(), TAG,
               register_import_chrome_schemas,
               handler_call<JsonBody<api::ChromeImportBody>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth,
                      JsonBody<api::ChromeImportBody> body) -> asio::awaitable<HandlerAnswer> {
                     // The inner lambda borrows body by reference. That holds because body is a
                     // parameter kept in the coroutine's frame, which stays alive until the
                     // awaited work has finished.
                     co_return co_await script_checked_blocking(
                         auth, [&] { return import_chrome_recording(body.value); });
                   }));
  return router;
}

}  // namespace td::api::mgmt::tests
