#pragma once
// The label vocabulary of the tenant's hosts, its network zones and the
// current picks of its placements.
//
// Label keys and values count only the hosts the caller may read. A zone
// is created or deleted together with the re-application of zone labels to
// the hosts in its range, a reconcile request and its audit event, all in
// the request's transaction.

#include <functional>
#include <string_view>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/hosts.hpp"
#include "td-core/api/queries.hpp"

namespace td::api::mgmt::hosts {

common::HandlerAnswer list_label_keys(auth::TenantAuth& auth);
common::HandlerAnswer list_label_values(auth::TenantAuth& auth, const api::LabelValuesQuery& query);

common::HandlerAnswer list_network_zones(auth::TenantAuth& auth);
common::HandlerAnswer create_network_zone(auth::TenantAuth& auth, const api::ZoneBody& body);
common::HandlerAnswer delete_network_zone(auth::TenantAuth& auth, std::string_view id);

}  // namespace td::api::mgmt::hosts
