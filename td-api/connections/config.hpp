#pragma once
// The first step of saving an Infoblox connection's configuration: the
// submitted `config` read into its record and replaced by the record
// written back, so that defaults become explicit. A configuration that
// does not read answers 422 "connection.config" with the reader's message.

#include <boost/json/value.hpp>

#include "td-api/common/written_settings.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"

namespace td::api::connections {

// Details are the reader's message alone.
td::Result<boost::json::value, ApiError> normalize_infoblox_config(
    const SettingsInput& submitted);

}  // namespace td::api::connections
