/*
 * Builds the router that ties the exploration paths to their handlers, each with its description,
 * tag and schema collector. Plain handlers that return their answer directly are wrapped by
 * tenant_work. Those that must wait for a result are coroutines and go through handler_call, with
 * tenant_context_step supplying the TenantAuth before the body or path values. All routes are
 * given the same AppState.
 */
#include "td-api/mgmt/explore/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/explore/descriptions.hpp"
#include "td-api/mgmt/explore/runners.hpp"
#include "td-api/mgmt/explore/sessions.hpp"
#include "td-api/mgmt/explore/trial.hpp"

namespace td::api::mgmt::explore {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;

// Shared by every route below, so they are grouped under one tag.
constexpr std::string_view TAG = "tests";

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in these handlers (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Router explore_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", "/api/v1/explore-sessions", describe_list_explore_sessions_operation(), TAG,
               collect_list_explore_sessions_schemas, tenant_work<>(state, list_explore_sessions));
  // Opening waits for the runner's answer, so it is a coroutine. It takes its arguments by value:
  // the frame then owns them across each suspension, where references could dangle.
  router.route(
      "POST", "/api/v1/explore-sessions", describe_open_explore_session_operation(), TAG,
      collect_open_explore_session_schemas,
      handler_call<JsonBody<api::OpenBody>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, JsonBody<api::OpenBody> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await open_explore_session(std::move(auth), std::move(body.value));
          }));
  // The name in PathParam has to match the {id} in the path, as that is how the value is found.
  router.route("DELETE", "/api/v1/explore-sessions/{id}",
               describe_close_explore_session_operation(), TAG,
               collect_close_explore_session_schemas,
               tenant_work<PathParam<"id">>(state, stop_explore_session));
  router.route("GET", "/api/v1/explore-runners", describe_list_explore_runners_operation(), TAG,
               collect_list_explore_runners_schemas, tenant_work<>(state, list_explore_runners));
  router.route("POST", "/api/v1/explore-pairings", describe_create_explore_pairing_operation(), TAG,
               collect_create_explore_pairing_schemas,
               tenant_work<>(state, create_explore_pairing));
  // The lambda's parameters follow the order of the template arguments, after the TenantAuth from
  // the context step. Swapping one without the other would not fit.
  router.route("POST", "/api/v1/explore-sessions/{id}/do", describe_explore_do_operation(), TAG,
               collect_explore_do_schemas,
               handler_call<PathParam<"id">, JsonBody<api::DoBody>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id,
                      JsonBody<api::DoBody> body) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await do_explore_action(std::move(auth), std::move(id.value),
                                                          std::move(body.value));
                   }));
  // Same pattern as opening a session: the wrappers are unpacked here, so the handler sees only
  // the plain body.
  router.route(
      "POST", "/api/v1/tools/tests/try", describe_try_test_operation(), TAG,
      collect_try_test_schemas,
      handler_call<JsonBody<api::TryBody>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, JsonBody<api::TryBody> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await try_test_handler(std::move(auth), std::move(body.value));
          }));
  return router;
}

#pragma GCC diagnostic pop

}  // namespace td::api::mgmt::explore
