#pragma once
// The settings of an Infoblox connection and what they grant: each grant
// names a team and the network views, IPv4 networks and host-name
// patterns that team's target sets may query through the connection.
// Everything here answers plain text for an API detail or a run's error.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/common/written_settings.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/glob.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/placement.hpp"

namespace td::api::connections {

// Reads the settings strictly (an unknown, repeated or missing key, a
// wrong type) and checks them: an https `url` whose path holds "/wapi/v",
// a `username`, an `interval` of at least a minute, a `page_size` of 1 to
// 10000, and grants of team slugs, IPv4 networks and glob patterns.
td::Result<InfobloxConfig, std::string> check_infoblox_config(const SettingsInput& config);

// Both IPv4 networks in CIDR notation and `inner` inside `outer`; host
// bits beyond a prefix are ignored.
bool cidr_within(std::string_view inner, std::string_view outer);

// Whether `team`'s target set may run `query` through a connection whose
// stored `grants` member is given (null when it has none): a network
// query within a granted view and its networks, a host query whose
// lower-cased pattern is matched, as text, by a granted name pattern.
td::Result<void, std::string> check_infoblox_query_grants(const boost::json::value& grants,
                                                          std::string_view team,
                                                          const spec::TargetSource& query);

// Whether a grant (any JSON value) is for `team` and lists `view` among
// its `network_views`; names compare byte for byte.
bool grant_matches_team_and_view(const boost::json::value& grant, std::string_view team,
                                 std::string_view view);
// The string `networks` of every matching grant, in grant order (a network
// granted twice is listed twice); empty when `grants` is not an array.
std::vector<std::string> granted_networks(const boost::json::value& grants, std::string_view team,
                                          std::string_view view);

// The strings of `names` of every grant of `team`, lower-cased and
// compiled; patterns that do not compile are left out.
std::vector<core::GlobPattern> granted_name_patterns(const boost::json::value& grants,
                                                     std::string_view team);

}  // namespace td::api::connections
