/*
 * Pairs with the TD_RECORD_EXTERN line that closes the TenantUpdate header.
 */
#include "td-core/api/tenant_update.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::TenantUpdate)
