#pragma once
// The component schemas of the connections' settings, one per kind (the
// `config` of a connection names them): InventoryConnectionConfig,
// DirectoryConfig, VaultConfig, CyberArkConfig, GitConfig, GrafanaConfig,
// GrafanaCloudConfig and InfobloxConfig, and the records inside them.
// Each forbids properties it does not list, as each kind's reader refuses
// them.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::connections {

// The settings schemas and those they refer to, in document order.
void add_connection_settings_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::connections
