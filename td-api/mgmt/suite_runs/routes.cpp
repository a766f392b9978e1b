/*
 * Maps the suite-run endpoints under /api/v1/suite-runs to their handlers, each with its operation
 * description and schema collector. List, cancel and the two exports go through tenant_work, and
 * start goes through script_checked_tenant_work. Reading one run has its own coroutine, read_run,
 * because it can suspend on a long poll between looking the run up and answering. All routes share
 * the same AppState pointer.
 */
#include "td-api/mgmt/suite_runs/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/suite_runs/descriptions.hpp"
#include "td-api/mgmt/suite_runs/handlers.hpp"
#include "td-api/mgmt/common/script_checked.hpp"
#include "td-api/mgmt/suite_runs/start.hpp"
#include "td-api/wait/suite_run.hpp"

namespace td::api::mgmt::suite_runs {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;
using core::api::PageQuery;

constexpr std::string_view TAG = "suite-runs";

// Parses wait before the lookup, so a malformed wait is answered with its own error even when the
// id names no run.
asio::awaitable<HandlerAnswer> read_run(TenantAuth auth, std::string id,
                                        const api::SuiteRunReadQuery& query) {
  std::optional<std::chrono::nanoseconds> wait;
  if (query.wait) {
    auto parsed = wait::parse_suite_run_wait(*query.wait);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    wait = *parsed;
  }
  bool finished = false;
  // The coroutine frame keeps auth, id and finished alive across the suspension, which the
  // lambda's references depend on.
  auto found = co_await state::run_blocking(*auth.state->blocking,
                                            [&] { return find_suite_run(auth, id, &finished); });
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A run that is already finished is answered at once, whatever wait was asked for.
  if (wait && !finished) {
    auto waited =
        co_await wait::await_suite_run_finished(auth.state, auth.tenant_id(), *found, *wait);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
  }
  // The answer is built in a new blocking call after the wait, not from anything read before it.
  co_return co_await blocking(auth, [&] { return answer_suite_run(auth, *found); });
}

}  // namespace

http::Router suite_runs_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", "/api/v1/suite-runs", describe_list_suite_runs_operation(), TAG,
               collect_list_suite_runs_schemas,
               tenant_work<QueryParams<api::SuiteRunListQuery>, QueryParams<PageQuery>>(
                   state, list_suite_runs));
  router.route("POST", "/api/v1/suite-runs", describe_start_suite_run_operation(), TAG,
               collect_start_suite_run_schemas,
               script_checked_tenant_work<JsonBody<api::StartBody>>(state, start_suite_run));
  router.route("GET", "/api/v1/suite-runs/{id}", describe_get_suite_run_operation(), TAG,
               collect_suite_run_schemas,
               handler_call<PathParam<"id">, QueryParams<api::SuiteRunReadQuery>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id,
                      QueryParams<api::SuiteRunReadQuery> query) -> asio::awaitable<HandlerAnswer> {
                     // read_run takes the query by reference; this coroutine's frame owns it and
                     // stays suspended until read_run ends, so awaiting here is what keeps the
                     // reference valid.
                     co_return co_await read_run(std::move(auth), std::string(id.value),
                                                 query.value);
                   }));
  router.route("POST", "/api/v1/suite-runs/{id}/cancel", describe_cancel_suite_run_operation(), TAG,
               collect_suite_run_schemas, tenant_work<PathParam<"id">>(state, cancel_suite_run));
  router.route("GET", "/api/v1/suite-runs/{id}/junit", describe_get_suite_run_junit_operation(),
               TAG, collect_no_schemas, tenant_work<PathParam<"id">>(state, get_suite_run_junit));
  router.route("GET", "/api/v1/suite-runs/{id}/report", describe_get_suite_run_report_operation(),
               TAG, collect_no_schemas, tenant_work<PathParam<"id">>(state, get_suite_run_report));
  return router;
}

}  // namespace td::api::mgmt::suite_runs
