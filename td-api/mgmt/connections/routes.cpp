/*
 * Builds the table that ties the connection paths, and the target push, to their API descriptions,
 * schema collectors, permission gates and handlers. A gate and a handler are joined by a wrapper
 * whose template arguments name what is taken from the request: path parameters, a query, a body
 * or nothing. Create and update use the wrapper that allows outside work; the other routes use the
 * plain tenant wrapper. The gates share one application state, and the finished router serves
 * requests and is also the source of the API document.
 */
#include "td-api/mgmt/connections/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/connections/inventory/document.hpp"
#include "td-api/connections/targets/records.hpp"
#include "td-api/mgmt/common/outside_work.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/create.hpp"
#include "td-api/mgmt/connections/decisions.hpp"
#include "td-api/mgmt/connections/delete.hpp"
#include "td-api/mgmt/connections/descriptions.hpp"
#include "td-api/mgmt/connections/inventory_records.hpp"
#include "td-api/mgmt/connections/push.hpp"
#include "td-api/mgmt/connections/read.hpp"
#include "td-api/mgmt/connections/run_now.hpp"
#include "td-api/mgmt/connections/runs.hpp"
#include "td-api/mgmt/connections/target_push.hpp"
#include "td-api/mgmt/connections/update.hpp"
#include "td-api/mgmt/secrets/tenant_step.hpp"
#include "td-api/openapi/body_forms.hpp"

namespace td::api::mgmt::connections {

namespace {

using auth::Action;

constexpr std::string_view TAG = "connections";
constexpr std::string_view CONNECTIONS = "/api/v1/connections";
// The name in braces is the one the route's PathParam asks for, so a change here needs the same
// change in the registrations below.
constexpr std::string_view CONNECTION = "/api/v1/connections/{id}";
constexpr std::string_view RUNS = "/api/v1/connections/{id}/runs";
constexpr std::string_view RECORDS = "/api/v1/connections/{id}/records";
constexpr std::string_view PUSH = "/api/v1/connections/{id}/push";
constexpr std::string_view RUN = "/api/v1/connections/{id}/run";
constexpr std::string_view APPLY = "/api/v1/connections/{id}/runs/{run}/apply";
constexpr std::string_view DISCARD = "/api/v1/connections/{id}/runs/{run}/discard";
constexpr std::string_view TARGETS_TAG = "targets";
constexpr std::string_view TARGET_PUSH = "/api/v1/targets/{name}/push";

}  // namespace

// Registration hands `state` to the gates without needing it to be set: the route tests pass null
// and inspect the table. The order of the calls is the order in which the router lists its routes,
// which those tests compare.
http::Router register_connection_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", CONNECTIONS, describe_list_connections_operation(), TAG,
               collect_list_connections_schemas,
               tenant_work<>(gated_tenant_step(state, Action::connection_run), list_connections));
  // A create or update may ask the outside system before its transaction.
  router.route("POST", CONNECTIONS, describe_create_connection_operation(), TAG,
               collect_create_connection_schemas,
               outside_work<SettingsBody<CreateBody>>(gated_tenant_step(state, Action::tenant_admin),
                                                     create_connection));
  // `id` is taken without a type, unlike `run` further down, which must be a Uuid: a connection
  // may be addressed by its uuid or by its name.
  router.route("GET", CONNECTION, describe_get_connection_operation(), TAG,
               collect_get_connection_schemas,
               tenant_work<PathParam<"id">>(gated_tenant_step(state, Action::connection_run),
                                            get_connection));
  router.route("PATCH", CONNECTION, describe_update_connection_operation(), TAG,
               collect_update_connection_schemas,
               outside_work<PathParam<"id">, SettingsBody<ConnectionUpdate>>(
                   gated_tenant_step(state, Action::tenant_admin), patch_connection));
  // There is no schema collector because delete brings no schemas of its own: the 204 answer has
  // no body, and the conflict answer refers to a shared response.
  router.route("DELETE", CONNECTION, describe_delete_connection_operation(), TAG, nullptr,
               tenant_work<PathParam<"id">>(gated_tenant_step(state, Action::tenant_admin),
                                            delete_connection));
  // The push body may be JSON or CSV, so the handler takes it raw. The wrapper's arguments
  // therefore say nothing of its form, and the body reading attached around it ties the route to
  // InventoryDoc.
  router.route(
      "POST", PUSH, describe_push_inventory_operation(), TAG, collect_push_inventory_schemas,
      openapi::with_body_reading(
          tenant_work<PathParam<"id">, QueryParams<PushQuery>, common::RawBody>(
              gated_tenant_step(state, Action::connection_run), push_inventory),
          openapi::body_reading<api::connections::InventoryDoc, api::connections::PUSH_READING>()));
  router.route("GET", RUNS, describe_list_connection_runs_operation(), TAG,
               collect_list_connection_runs_schemas,
               tenant_work<PathParam<"id">, QueryParams<core::api::PageQuery>>(
                   gated_tenant_step(state, Action::connection_run), list_connection_runs));
  router.route("POST", RUN, describe_run_connection_operation(), TAG,
               collect_run_connection_schemas,
               tenant_work<PathParam<"id">>(gated_tenant_step(state, Action::connection_run),
                                            run_connection));
  // Who decides a held run depends on the run: the gate asks only for the
  // tenant's read, the handler for the rest.
  router.route("POST", APPLY, describe_apply_connection_run_operation(), TAG,
               collect_connection_run_decision_schemas,
               tenant_work<PathParam<"id">, PathParam<"run", core::Uuid>>(
                   gated_tenant_step(state, Action::tenant_read), apply_connection_run));
  // Discard shares its gate and its schema collector with apply, so a change to either for one
  // decision should be weighed for the other.
  router.route("POST", DISCARD, describe_discard_connection_run_operation(), TAG,
               collect_connection_run_decision_schemas,
               tenant_work<PathParam<"id">, PathParam<"run", core::Uuid>>(
                   gated_tenant_step(state, Action::tenant_read), discard_connection_run));
  router.route("GET", RECORDS, describe_list_inventory_records_operation(), TAG,
               collect_list_inventory_records_schemas,
               tenant_work<PathParam<"id">, QueryParams<RecordsQuery>>(
                   gated_tenant_step(state, Action::connection_run), list_inventory_records));
  // This push differs from the inventory push in its tag, its `{name}` parameter and its document
  // type; the gate's action, the query and PUSH_READING are the same.
  router.route(
      "POST", TARGET_PUSH, describe_push_targets_operation(), TARGETS_TAG,
      collect_push_targets_schemas,
      openapi::with_body_reading(
          tenant_work<PathParam<"name">, QueryParams<PushQuery>, common::RawBody>(
              gated_tenant_step(state, Action::connection_run), push_targets),
          openapi::body_reading<api::connections::TargetDoc, api::connections::PUSH_READING>()));
  return router;
}

}  // namespace td::api::mgmt::connections
