#pragma once
// The component schemas of the connections' settings, one per kind (the
// `config` of a connection names them): InventoryConnectionConfig,
// DirectoryConfig, VaultConfig, CyberArkConfig, GitConfig, GrafanaConfig,
// GrafanaCloudConfig and InfobloxConfig, and the records inside them; and
// the records that carry a `kind` beside its settings, chosen by the kind.
// Each forbids properties it does not list, as each kind's reader refuses
// them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::connections {

// The settings schemas and those they refer to, in document order.
void add_connection_settings_schemas(openapi::NamedSchemas& out);

// The record `record` (Connection, ConnectionCreate) as a choice by its
// `kind`: a one-of of one whole object per kind, each `base` with `kind`
// naming that kind alone and `config` the kind's settings schema (described
// by `config_text`), named by the kind and the record (GitConnection,
// GitConnectionCreate); a discriminator on `kind` maps each kind's text to
// its object. The objects, then the record, are added to `out`. With
// `array_elements`, a record read in the array form too: each kind's object
// stands beside its array form, whose first `array_elements` elements must
// be there.
void add_connection_by_kind(openapi::NamedSchemas& out, std::string_view record,
                            const openapi::ObjectSchema& base, std::string_view config_text,
                            std::string description,
                            std::optional<std::size_t> array_elements = std::nullopt);

// The settings of a connection whose kind the value does not carry (an
// update): any of the kinds' settings schemas.
openapi::OneOfSchema connection_config_schema();

}  // namespace td::api::mgmt::connections
