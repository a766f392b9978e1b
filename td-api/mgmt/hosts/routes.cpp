/*
 * Builds the router for hosts, labels, network zones and placements. Each entry joins a method and
 * path to its operation description, its schema collector and a handler wrapped so that the tenant
 * context and the request's parts are ready before it runs. The template arguments of tenant_work
 * name those parts in the order the handler takes them after `auth`. Handlers answer with a value
 * or an error, and the wrappers carry both back.
 */
#include "td-api/mgmt/hosts/routes.hpp"

#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/hosts/changes.hpp"
#include "td-api/mgmt/hosts/descriptions.hpp"
#include "td-api/mgmt/hosts/hosts.hpp"
#include "td-api/mgmt/hosts/inventory.hpp"
#include "td-api/mgmt/hosts/placements.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::hosts {

namespace {

namespace asio = boost::asio;
using auth::TenantAuth;
using common::handler_call;
using common::HandlerAnswer;
using core::api::PageQuery;

constexpr std::string_view TAG = "inventory";

// 204 once the host is forgotten.
HandlerAnswer delete_host(TenantAuth& auth, std::string_view reference) {
  // Only the error of forget_host is passed on; on success its value is dropped, as a 204 has no
  // body.
  if (auto forgotten = forget_host(auth, reference); !forgotten)
    return std::unexpected(std::move(forgotten.error()));
  return access::no_content();
}

}  // namespace

// Reads state->placements during registration, so a service put into the state afterwards does not
// add the route. The DELETE entries pass nullptr for the schema collector.
http::Router register_inventory_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route(
      "GET", "/api/v1/hosts", describe_list_hosts_operation(), TAG, collect_list_hosts_schemas,
      tenant_work<QueryParams<api::HostListQuery>, QueryParams<PageQuery>>(state, list_hosts));
  router.route("GET", "/api/v1/hosts/{id}", describe_get_host_operation(), TAG,
               collect_get_host_schemas, tenant_work<PathParam<"id">>(state, get_host));
  router.route(
      "PATCH", "/api/v1/hosts/{id}", describe_update_host_operation(), TAG,
      collect_update_host_schemas,
      tenant_work<PathParam<"id">, RequestHeaders, JsonBody<api::HostPatch>>(state, update_host));
  router.route("DELETE", "/api/v1/hosts/{id}", describe_delete_host_operation(), TAG, nullptr,
               tenant_work<PathParam<"id">>(state, delete_host));
  router.route("POST", "/api/v1/hosts/owner", describe_set_host_owners_operation(), TAG,
               collect_set_host_owners_schemas,
               tenant_work<JsonBody<api::OwnerChange>>(state, set_host_owners));
  router.route("POST", "/api/v1/hosts/bulk", describe_bulk_hosts_operation(), TAG,
               collect_bulk_hosts_schemas, tenant_work<JsonBody<api::HostBulk>>(state, bulk_hosts));
  router.route("GET", "/api/v1/labels/keys", describe_list_label_keys_operation(), TAG,
               collect_list_label_keys_schemas, tenant_work<>(state, list_label_keys));
  router.route("GET", "/api/v1/labels/values", describe_list_label_values_operation(), TAG,
               collect_list_label_values_schemas,
               tenant_work<QueryParams<api::LabelValuesQuery>>(state, list_label_values));
  router.route("GET", "/api/v1/network-zones", describe_list_network_zones_operation(), TAG,
               collect_list_network_zones_schemas, tenant_work<>(state, list_network_zones));
  // Takes admin_context_step where the entries above pass the plain state, so the administration
  // check belongs to the context step and runs ahead of create_network_zone. The DELETE entry
  // below does the same.
  router.route(
      "POST", "/api/v1/network-zones", describe_create_network_zone_operation(), TAG,
      collect_create_network_zone_schemas,
      tenant_work<JsonBody<api::ZoneBody>>(access::admin_context_step(state), create_network_zone));
  router.route(
      "DELETE", "/api/v1/network-zones/{id}", describe_delete_network_zone_operation(), TAG,
      nullptr,
      tenant_work<PathParam<"id">>(access::admin_context_step(state), delete_network_zone));
  // The shared pointer is copied into the handler, which therefore holds its own share of the
  // service.
  if (auto service = state->placements) {
    // Uses handler_call directly because list_placements needs the service as a second argument
    // that does not come from the request.
    router.route("GET", "/api/v1/placements", describe_list_placements_operation(), TAG,
                 collect_list_placements_schemas,
                 handler_call<>(auth::tenant_context_step(state),
                                [service](TenantAuth auth) -> asio::awaitable<HandlerAnswer> {
                                  // `auth` is a by-value parameter of the coroutine, so it stays
                                  // in the coroutine's frame while the blocking work refers to it.
                                  co_return co_await blocking(
                                      auth, [&] { return list_placements(auth, *service); });
                                }));
  }
  return router;
}

}  // namespace td::api::mgmt::hosts
