#pragma once
// The settings of git and Grafana connections, read strictly: an unknown
// or repeated key, a missing required key or a value of the wrong JSON
// type is refused, and the checks that follow reading are made at once.
// Every message begins with "git config: " or "grafana config: ". The
// written form holds every field in declaration order, defaults included,
// `ca_pem` only when set; reading it gives back the same record.

#include <string>

#include <boost/json/value.hpp>

#include "td-core/api/connections.hpp"
#include "td-core/result.hpp"

namespace td::api::connections {

td::Result<GitConfig, std::string> read_git_config(const boost::json::value& config);
boost::json::value write_git_config(const GitConfig& config);

// The returned `url` always ends with "/".
td::Result<GrafanaConfig, std::string> read_grafana_config(const boost::json::value& config);
boost::json::value write_grafana_config(const GrafanaConfig& config);

}  // namespace td::api::connections
