#pragma once
// The Grafana Cloud routes' work: a connection's Grafana Cloud view, the
// destinations a team may export to, and the discovery of the stacks an
// access-policy token sees (nothing stored). Each runs on the blocking
// pool; discovery calls Grafana Cloud only while no transaction is open.

#include <span>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/grafana_cloud.hpp"
#include "td-store/connections.hpp"
#include "td-store/grafana_cloud.hpp"

namespace td::api::mgmt::grafana_cloud {

// The view of the connection with its configuration as read and the rows
// in the store's order.
api::CloudConnection build_cloud_connection_view(const store::ConnectionRecord& connection,
                                                 const api::CloudConfig& config,
                                                 std::span<const store::GrafanaCloudResource> rows);

// 404 "not_found" for no such connection, 422 "connection.kind" for
// another kind, the configuration's refusal.
common::HandlerAnswer get_grafana_cloud_connection(auth::TenantAuth& auth, std::string_view id);

// 403 "authz.denied" "spec.edit denied" unless the caller may edit the
// owner team's layers; one unreadable enabled connection fails the list.
common::HandlerAnswer list_grafana_cloud_destinations(auth::TenantAuth& auth,
                                                      const api::DestinationQuery& query);

// Check, renew or disconnect the management credential under the
// connection's busy lock; answers the view read after the action.
common::HandlerAnswer manage_grafana_cloud_credentials(auth::TenantAuth& auth, std::string_view id,
                                                       const api::ManagedRequest& request);

// Drafts the next step of exporting a Layer to the connection's stack into
// a change set (the one named, or a new one).
common::HandlerAnswer export_grafana_cloud_change_set(auth::TenantAuth& auth,
                                                      std::string_view connection_ref,
                                                      api::ExportRequest& request);

// Wipes the request's credential before it returns.
common::HandlerAnswer discover_grafana_cloud(auth::TenantAuth& auth, api::DiscoverRequest& request);

}  // namespace td::api::mgmt::grafana_cloud
