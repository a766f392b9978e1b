#pragma once
// The component schemas of the Tenant record (TenantRef, Tenant,
// TenantState, TenantLimits, TenantUsage and the problem schemas), for the
// platform API and GET /api/v1/tenant alike: the document keeps the first
// schema of a name, so both must describe it the same way.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::platform {

void tenant_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::platform
