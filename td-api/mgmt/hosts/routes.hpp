#pragma once
// The inventory's routes in the management app, in this order:
//
//   GET    /api/v1/hosts                 listHosts
//   GET    /api/v1/hosts/{id}            getHost
//   PATCH  /api/v1/hosts/{id}            updateHost
//   DELETE /api/v1/hosts/{id}            deleteHost
//   POST   /api/v1/hosts/owner           setHostOwners
//   POST   /api/v1/hosts/bulk            bulkHosts
//   GET    /api/v1/labels/keys           listLabelKeys
//   GET    /api/v1/labels/values         listLabelValues
//   GET    /api/v1/network-zones         listNetworkZones
//   POST   /api/v1/network-zones         createNetworkZone
//   DELETE /api/v1/network-zones/{id}    deleteNetworkZone
//   GET    /api/v1/placements            listPlacements
//
// all under the tag "inventory". `{id}` of a host is its id or its name;
// the fixed segments win over it, so a host named "owner" or "bulk" is
// reached by its id. Creating and deleting zones needs tenant
// administration: a zone's labels reach every host in its range.
// listPlacements is offered only when the state carries the placement
// computation (the controllers provide it).

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::hosts {

http::Router register_inventory_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::hosts
