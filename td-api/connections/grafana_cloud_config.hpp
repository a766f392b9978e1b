#pragma once
// The settings of a Grafana Cloud connection: the one reader every user of
// them goes through, the stored (canonical) form, the identity that
// decides whether a change must be verified with Grafana Cloud again, the
// managed stack of a connection, and the stacks of an organisation as the
// Cloud API lists them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/common/written_settings.hpp"
#include "td-api/error.hpp"
#include "td-core/api/grafana_cloud.hpp"
#include "td-core/result.hpp"
#include "td-store/connections.hpp"

namespace td::api::connections {

// Reads and checks a connection's settings, the first failure answering
// (all 422 without diagnostics):
//   "grafana.config"     not the settings' shape (closed records, object
//                        or array form, required members, strings)
//   "grafana.owner"      owner or usable_by entries not slugs ("*" allowed
//                        in usable_by), more than 64 entries
//   "grafana.url"        the stack URL (path "/"), as check_grafana_cloud_url
//   "grafana.management" a management stack breaking the target rules
//   "grafana.signals"    neither metrics nor logs
//   "grafana.url"        the metrics or logs URL
//   "grafana.username"   a username that is not 1 to 32 digits
// A key given twice anywhere within the settings is a failure of their
// shape. The answer has its URLs normalised and usable_by sorted without
// repeats.
td::Result<api::CloudConfig, ApiError> read_cloud_config(const SettingsInput& config);

// All six members in order, absent ones as null, usable_by as an array.
boost::json::value canonical_cloud_config(const api::CloudConfig& config);

// [management or null, grafana_url, [write_url, username] or null,
//  [push_url, username] or null]: owner and usable_by are not part of it.
boost::json::value cloud_config_identity(const api::CloudConfig& config);

// org and region: 1 to 128 of a-z, 0-9, "-"; org_id and stack_id: 1 to 32
// digits.
bool is_valid_cloud_target(const api::CloudTarget& target);

// The connection's "management" stack: "Managed Cloud target is required"
// when it does not read as one (missing, null, another shape), "Invalid
// Cloud target" when a member breaks its rule.
td::Result<api::CloudTarget> read_managed_cloud_target(const store::ConnectionRecord& connection);

// The stacks of a Cloud instance list turned into discovered stacks, in
// order; the first bad stack fails the whole list with "Cloud response
// missing expected metadata" or "Invalid Cloud stack metadata".
td::Result<std::vector<api::CloudDiscovery>> read_cloud_stack_metadata(
    const std::vector<boost::json::value>& stacks);

// Whether `team` may export to the connection: its owner, or named (or
// "*") in usable_by.
bool team_may_use_cloud_connection(const api::CloudConfig& config, std::string_view team);

}  // namespace td::api::connections
