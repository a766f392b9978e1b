#pragma once
// The directory kind's operations: its settings read strictly and stored
// in canonical form, the save check (credential, destination, team
// mappings recorded on the teams), runs and held-run applies.

#include "td-api/connections/driver.hpp"

namespace td::api::connections {

// The stored form of a directory connection's settings, or 422
// "connection.config" with the reader's message.
ApiResult<boost::json::value> normalize_directory_config(const SettingsInput& config);

ApiResult<void> check_directory_settings(const auth::TenantAuth& auth, store::Tx& tx,
                                         const ConnectionSave& save);

// Blocking; opens its own transactions and holds none while the directory
// is read. A directory that cannot be read gives a stored "failed" run.
ApiResult<store::ConnectionRunRecord> run_directory_connection(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger, const std::optional<core::Uuid>& actor);

const ConnectionDriver& directory_connection_driver();

}  // namespace td::api::connections
