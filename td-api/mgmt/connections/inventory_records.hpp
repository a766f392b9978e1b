#pragma once
// The coverage of an inventory: the records its last applied run left,
// each with the host it matched, that host's agents and their latest
// report; with `missing` only the records whose host never reported
// (unmatched records and expected hosts). Reads only.

#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/connections/records.hpp"
#include "td-store/connection_admin.hpp"

namespace td::api::mgmt::connections {

// A stored `labels` value that is not an object of texts shows as {}.
InventoryRecord build_inventory_record(store::InventoryCoverageRow row);

common::HandlerAnswer list_inventory_records(auth::TenantAuth& auth, std::string_view id,
                                             const RecordsQuery& query);

}  // namespace td::api::mgmt::connections
