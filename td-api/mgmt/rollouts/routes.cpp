/*
 * Builds the table that binds the rollout, pin and release paths to their handlers. A row joins
 * the method, path, OpenAPI operation, tag and schema collector with a tenant_work wrapper, whose
 * template arguments name the request parts to extract, in the order of the handler's parameters
 * after the tenant caller. The hand actions come from a table of their own and are merged in.
 */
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

// rollout_action_routes is not passed this constant, so the merged routes have to set the same tag
// themselves.
constexpr std::string_view TAG = "rollouts";

}  // namespace

// The state is passed on and not dereferenced here, so a table built with null still serves for
// reading the descriptions.
http::Router register_rollout_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", "/api/v1/releases", describe_list_releases_operation(), TAG,
               collect_list_releases_schemas, tenant_work<>(state, read_releases));
  router.route("GET", "/api/v1/rollouts", describe_list_rollouts_operation(), TAG,
               collect_list_rollouts_schemas,
               tenant_work<QueryParams<api::RolloutListQuery>, QueryParams<core::api::PageQuery>>(
                   state, list_rollouts));
  router.route("POST", "/api/v1/rollouts", describe_create_rollout_operation(), TAG,
               collect_create_rollout_schemas,
               tenant_work<JsonBody<api::CreateRollout>>(state, create_rollout));
  // The id stays text, as it may be a UUID or a number; get_rollout resolves it.
  router.route("GET", "/api/v1/rollouts/{id}", describe_get_rollout_operation(), TAG,
               add_rollout_schemas, tenant_work<PathParam<"id">>(state, get_rollout));
  router.route("GET", "/api/v1/rollouts/{id}/agents", describe_list_rollout_agents_operation(), TAG,
               collect_list_rollout_agents_schemas,
               tenant_work<PathParam<"id">, QueryParams<api::RolloutAgentsQuery>,
                           QueryParams<core::api::PageQuery>>(state, list_rollout_agents));
  // Merging at this point puts the actions between the agents and the pins in the route order.
  router.merge(rollout_action_routes(state));
  router.route("GET", "/api/v1/pins", describe_list_pins_operation(), TAG,
               collect_list_pins_schemas, tenant_work<>(state, read_pins));
  router.route("POST", "/api/v1/pins", describe_create_pin_operation(), TAG,
               collect_create_pin_schemas,
               tenant_work<JsonBody<api::PinCreate>>(state, create_pin));
  // Unlike a rollout's id, a pin's id is parsed into a UUID before delete_pin runs.
  router.route("DELETE", "/api/v1/pins/{id}", describe_delete_pin_operation(), TAG,
               collect_no_schemas, tenant_work<PathParam<"id", core::Uuid>>(state, delete_pin));
  return router;
}

}  // namespace td::api::mgmt::rollouts
