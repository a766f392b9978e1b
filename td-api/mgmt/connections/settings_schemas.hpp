#pragma once
// The component schemas of the connections' settings, one per kind (the
// `config` of a connection names them): InventoryConnectionConfig,
// DirectoryConfig, VaultConfig, CyberArkConfig, GitConfig, GrafanaConfig,
// GrafanaCloudConfig and InfobloxConfig, and the records inside them; and
// the choice among them by the connection's kind.
// Each forbids properties it does not list, as each kind's reader refuses
// them.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::connections {

// The settings schemas and those they refer to, in document order, and
// ConnectionSettings: the choice of a connection's settings by its `kind`,
// whose members pair each kind's text with its settings schema.
void add_connection_settings_schemas(openapi::NamedSchemas& out);

// The settings of a connection whose kind the value does not carry (an
// update): any of the kinds' settings schemas.
openapi::OneOfSchema connection_config_schema();

}  // namespace td::api::mgmt::connections
