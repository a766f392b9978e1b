#pragma once
// The Grafana Cloud routes (tag "connections"): a connection's Grafana
// Cloud view (the connection.run right at the gate), the destinations a
// team may export to (the tenant's read at the gate, spec.edit on the
// team's layers in the handler) and stack discovery (tenant.admin, as
// creating a connection, whichever token it uses).

#include <memory>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::mgmt::grafana_cloud {

http::Router register_grafana_cloud_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::grafana_cloud
