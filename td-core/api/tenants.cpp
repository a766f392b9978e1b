/*
 * Each line here pairs with a TD_RECORD_EXTERN line at the end of tenants.hpp.
 */
#include "td-core/api/tenants.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::TenantListQuery)
TD_RECORD_INSTANTIATE(td::api::PlatformAuditQuery)
TD_RECORD_INSTANTIATE(td::api::TenantLimits)
TD_RECORD_INSTANTIATE(td::api::TenantUsage)
TD_RECORD_INSTANTIATE(td::api::Tenant)
