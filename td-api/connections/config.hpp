#pragma once
// The first step of saving a connection's configuration for the git,
// Grafana and Infoblox kinds: the submitted `config` read into its record
// and replaced by the record written back, so that defaults become explicit
// and members the record does not name disappear. A configuration that
// does not read answers 422 "connection.config" with the reader's message.

#include <boost/json/value.hpp>

#include "td-api/common/written_settings.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"

namespace td::api::connections {

// Details begin with "git config: ".
td::Result<boost::json::value, ApiError> normalize_git_config(const SettingsInput& submitted);
// Details begin with "grafana config: ".
td::Result<boost::json::value, ApiError> normalize_grafana_config(
    const SettingsInput& submitted);
// Details are the reader's message alone.
td::Result<boost::json::value, ApiError> normalize_infoblox_config(
    const SettingsInput& submitted);

}  // namespace td::api::connections
