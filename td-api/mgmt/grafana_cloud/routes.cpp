/*
 * Binds the five Grafana Cloud endpoints to their handlers and returns them in a router of their
 * own. Each route joins a method and path with its description, its schema collector and a wrapped
 * handler. The wrapper's template arguments name what is taken from the request, and its gate
 * names the right the caller needs. Handlers that ask Grafana Cloud itself go through
 * outside_work, the others through tenant_work.
 */
#include "td-api/mgmt/grafana_cloud/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/common/outside_work.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/grafana_cloud/descriptions.hpp"
#include "td-api/mgmt/grafana_cloud/handlers.hpp"
#include "td-api/mgmt/secrets/tenant_step.hpp"

namespace td::api::mgmt::grafana_cloud {

namespace {

using auth::Action;

constexpr std::string_view TAG = "connections";
constexpr std::string_view VIEW = "/api/v1/connections/{id}/grafana-cloud";
constexpr std::string_view DESTINATIONS = "/api/v1/grafana-cloud/destinations";
// Has as many segments as VIEW, but the last one differs, so no connection id can make the two
// paths meet.
constexpr std::string_view DISCOVER = "/api/v1/connections/grafana-cloud/discover";
constexpr std::string_view EXPORT = "/api/v1/connections/{id}/grafana-cloud/export";
constexpr std::string_view MANAGE = "/api/v1/connections/{id}/grafana-cloud/manage";

}  // namespace

// The shared state is passed by name to each gate and not moved, because every later route still
// needs it.
http::Router register_grafana_cloud_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", VIEW, describe_get_grafana_cloud_connection_operation(), TAG,
               collect_grafana_cloud_connection_schemas,
               tenant_work<PathParam<"id">>(gated_tenant_step(state, Action::connection_run),
                                            get_grafana_cloud_connection));
  router.route("GET", DESTINATIONS, describe_list_grafana_cloud_destinations_operation(), TAG,
               collect_grafana_cloud_destinations_schemas,
               tenant_work<QueryParams<api::DestinationQuery>>(
                   gated_tenant_step(state, Action::tenant_read), list_grafana_cloud_destinations));
  // The path's id comes before the JSON body in the argument list. The gate asks for spec.edit in
  // general; which Layer the caller may export is judged once the body names it.
  router.route("POST", EXPORT, describe_export_to_grafana_cloud_operation(), TAG,
               collect_export_to_grafana_cloud_schemas,
               tenant_work<PathParam<"id">, JsonBody<api::ExportRequest>>(
                   gated_tenant_step(state, Action::spec_edit), export_grafana_cloud_change_set));
  router.route("POST", DISCOVER, describe_discover_grafana_cloud_operation(), TAG,
               collect_discover_grafana_cloud_schemas,
               // Asks Grafana Cloud after reading the stored credential.
               outside_work<JsonBody<api::DiscoverRequest>>(
                   gated_tenant_step(state, Action::tenant_admin), discover_grafana_cloud));
  router.route(
      "POST", MANAGE, describe_manage_grafana_cloud_operation(), TAG,
      collect_manage_grafana_cloud_schemas,
      // Asks Grafana Cloud under the connection's provider lock.
      outside_work<PathParam<"id">, JsonBody<api::ManagedRequest>>(
          gated_tenant_step(state, Action::tenant_admin), manage_grafana_cloud_credentials));
  return router;
}

}  // namespace td::api::mgmt::grafana_cloud
