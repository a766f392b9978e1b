#pragma once
// Infoblox connections: the settings check of a save, and the run that
// asks the grid each served target set's query and writes every set as
// one connection run (and, when applied and changed, a new version).

#include <optional>
#include <string_view>

#include "td-api/connections/driver.hpp"

namespace td::api::connections {

// In the save's transaction: the settings check, then 422
// "connection.credential" without the WAPI user's password, then 422
// "connection.grant" "no team {}" for a grant naming a team the tenant
// does not have.
ApiResult<void> check_infoblox_settings(store::Tx& tx, const core::Uuid& tenant_id,
                                        const ConnectionSave& save);

// One run; the first failed run it wrote, else the last one. No
// transaction is open while the grid is asked; each set is written in a
// transaction of its own.
ApiResult<store::ConnectionRunRecord> run_infoblox_sync(state::AppState& state,
                                                        const core::Uuid& tenant_id,
                                                        const core::Uuid& connection_id,
                                                        std::string_view trigger,
                                                        const std::optional<core::Uuid>& actor);

const ConnectionDriver& infoblox_connection_driver();

}  // namespace td::api::connections
