#include "td-api/mgmt/rollouts/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/rollouts/actions.hpp"
#include "td-api/mgmt/rollouts/agents.hpp"
#include "td-api/mgmt/rollouts/create.hpp"
#include "td-api/mgmt/rollouts/descriptions.hpp"
#include "td-api/mgmt/rollouts/pins.hpp"
#include "td-api/mgmt/rollouts/read.hpp"

namespace td::api::mgmt::rollouts {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;
using common::JsonBody;
using common::PathParam;
using common::QueryParams;

constexpr std::string_view TAG = "rollouts";

}  // namespace

http::Router register_rollout_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", "/api/v1/releases", describe_list_releases_operation(), TAG,
               collect_list_releases_schemas,
               handler_call<>(auth::tenant_context_step(state),
                              [](TenantAuth auth) -> asio::awaitable<HandlerAnswer> {
                                co_return co_await blocking(auth,
                                                            [&] { return read_releases(auth); });
                              }));
  router.route("GET", "/api/v1/rollouts", describe_list_rollouts_operation(), TAG,
               collect_list_rollouts_schemas,
               handler_call<QueryParams<api::RolloutListQuery>, QueryParams<core::api::PageQuery>>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, QueryParams<api::RolloutListQuery> query,
                      QueryParams<core::api::PageQuery> page) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(
                         auth, [&] { return list_rollouts(auth, query.value, page.value); });
                   }));
  router.route(
      "POST", "/api/v1/rollouts", describe_create_rollout_operation(), TAG,
      collect_create_rollout_schemas,
      handler_call<JsonBody<api::CreateRollout>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, JsonBody<api::CreateRollout> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(auth, [&] { return create_rollout(auth, body.value); });
          }));
  router.route("GET", "/api/v1/rollouts/{id}", describe_get_rollout_operation(), TAG,
               add_rollout_schemas,
               handler_call<PathParam<"id">>(
                   auth::tenant_context_step(state),
                   [](TenantAuth auth, PathParam<"id"> id) -> asio::awaitable<HandlerAnswer> {
                     co_return co_await blocking(auth, [&] { return get_rollout(auth, id.value); });
                   }));
  router.route(
      "GET", "/api/v1/rollouts/{id}/agents", describe_list_rollout_agents_operation(), TAG,
      collect_list_rollout_agents_schemas,
      handler_call<PathParam<"id">, QueryParams<api::RolloutAgentsQuery>,
                   QueryParams<core::api::PageQuery>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id"> id, QueryParams<api::RolloutAgentsQuery> query,
             QueryParams<core::api::PageQuery> page) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(
                auth, [&] { return list_rollout_agents(auth, id.value, query.value, page.value); });
          }));
  router.merge(rollout_action_routes(state));
  router.route("GET", "/api/v1/pins", describe_list_pins_operation(), TAG,
               collect_list_pins_schemas,
               handler_call<>(auth::tenant_context_step(state),
                              [](TenantAuth auth) -> asio::awaitable<HandlerAnswer> {
                                co_return co_await blocking(auth, [&] { return read_pins(auth); });
                              }));
  router.route(
      "POST", "/api/v1/pins", describe_create_pin_operation(), TAG, collect_create_pin_schemas,
      handler_call<JsonBody<api::PinCreate>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, JsonBody<api::PinCreate> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(auth, [&] { return create_pin(auth, body.value); });
          }));
  router.route(
      "DELETE", "/api/v1/pins/{id}", describe_delete_pin_operation(), TAG, collect_no_schemas,
      handler_call<PathParam<"id", core::Uuid>>(
          auth::tenant_context_step(state),
          [](TenantAuth auth, PathParam<"id", core::Uuid> id) -> asio::awaitable<HandlerAnswer> {
            co_return co_await blocking(auth, [&] { return delete_pin(auth, id.value); });
          }));
  return router;
}

}  // namespace td::api::mgmt::rollouts
