#pragma once
// The settings of git and Grafana connections, read strictly: an unknown
// or repeated key, a missing required key or a value of the wrong JSON
// type is refused, and the checks that follow reading are made at once.
// Every message begins with "git config: " or "grafana config: ". The
// written form holds every field in declaration order, defaults included,
// `ca_pem` only when set; reading it gives back the same record.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/common/written_settings.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/result.hpp"

namespace td::api::connections {

td::Result<GitConfig, std::string> read_git_config(const SettingsInput& config);
boost::json::value write_git_config(const GitConfig& config);

// The returned `url` always ends with "/".
td::Result<GrafanaConfig, std::string> read_grafana_config(const SettingsInput& config);
boost::json::value write_grafana_config(const GrafanaConfig& config);

// The URL a run sends its requests to: a settings URL, checked as
// browsers read URLs when it was saved, in that reading's written form;
// the text unchanged when it does not read.
std::string settings_request_url(std::string_view url);

}  // namespace td::api::connections
