#pragma once
// The Tenant record built from a tenant row: the limits in force (the
// tenant's own, else the installation's defaults) and the usage measured
// at request time. Shared by the platform API and GET /api/v1/tenant.

#include <string>

#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-core/api/tenants.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/tenant.hpp"

namespace td::api::mgmt::platform {

// For agents, object_bytes, chat_bytes and api_rate: the tenant's own value
// when it reads as a limit, else the default's, else none. A value that
// does not read (null, a fraction, other text) never hides the default.
TenantLimits effective_tenant_limits(const boost::json::value& own,
                                     const boost::json::value& defaults);

TenantUsage tenant_usage_of(const store::TenantUsageCounts& counts);

Tenant tenant_view(const store::TenantRecord& row, const boost::json::value& default_limits,
                   const store::TenantUsageCounts& usage);

// The row's view with its usage read on `tx`.
td::Result<Tenant, ApiError> build_tenant_view(store::Tx& tx, const store::TenantRecord& row,
                                               const boost::json::value& default_limits);

// The entity tag of a tenant: 24 hex digits over its id, slug, display
// name, state and own limits as stored. Usage and defaults stay out, so
// they never change it.
std::string compute_tenant_etag(const store::TenantRecord& row);

}  // namespace td::api::mgmt::platform
