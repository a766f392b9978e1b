/*
 * Checks the settings of an Infoblox connection and decides which queries a team may run under its
 * grants. The settings check works on typed values and stops at the first problem, while the grant
 * functions read raw JSON, so they test the type of each member and pass over what does not fit. A
 * query is tried against the team first, then against the network view and networks, or against
 * the name patterns for a host query. Teams and views compare exactly; host names are lower-cased
 * first.
 */
#include "td-api/connections/infoblox/config.hpp"

#include <fmt/format.h>

#include "td-api/connections/git_config.hpp"
#include "td-core/duration.hpp"
#include "td-core/record/core.hpp"
#include "td-core/types/names.hpp"
#include "td-core/web_url.hpp"
#include "td-spec/file/lookups.hpp"
#include "td-spec/file/rules_targets.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

// Changes only A to Z and does not depend on the locale; other bytes, such as those of UTF-8
// letters, pass through as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The strings of an array member; a missing member or one of another type
// is an empty list, and entries that are not strings are passed over.
std::vector<std::string_view> strings_of(const json::object& grant, std::string_view key) {
  // The views point into the grant's own strings, so the grant must outlive the list.
  std::vector<std::string_view> out;
  const auto* list = grant.if_contains(key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& entry : list->get_array())
    if (const auto* text = entry.if_string()) out.emplace_back(*text);
  return out;
}

// A team may have several grants, and all of them are returned in order. The pointers refer into
// `grants`, which must outlive them.
std::vector<const json::object*> grants_of_team(const json::value& grants, std::string_view team) {
  std::vector<const json::object*> out;
  const auto* list = grants.if_array();
  if (list == nullptr) return out;
  for (const auto& entry : *list) {
    const auto* grant = entry.if_object();
    if (grant == nullptr) continue;
    const auto* name = grant->if_contains("team");
    if (name != nullptr && name->is_string() && name->get_string() == team) out.push_back(grant);
  }
  return out;
}

}  // namespace

td::Result<InfobloxConfig, std::string> check_infoblox_config(const SettingsInput& value) {
  auto read = read_settings<InfobloxConfig>(value);
  if (!read) return std::unexpected(settings_read_message(read.error().message));
  InfobloxConfig config = std::move(*read);
  auto url = td::core::parse_web_url(config.url);
  if (!url) return std::unexpected("url: " + url.error().message);
  if (url->scheme != "https" || url->path().find("/wapi/v") == std::string::npos)
    return std::unexpected(std::string("url is https://<grid master>/wapi/v<version>"));
  if (config.username.empty()) return std::unexpected(std::string("username is required"));
  auto interval = core::parse_duration(config.interval);
  if (!interval) return std::unexpected("interval: " + interval.error().message);
  if (interval->seconds < 60) return std::unexpected(std::string("interval is at least 1m"));
  if (config.page_size < 1 || config.page_size > 10000)
    return std::unexpected(std::string("page_size is 1 to 10000"));
  for (const auto& grant : config.grants) {
    if (!core::is_valid_dns_label(grant.team))
      return std::unexpected(fmt::format("grants: {} is not a team slug", grant.team));
    for (const auto& network : grant.networks)
      if (!cidr_within(network, "0.0.0.0/0"))
        return std::unexpected(
            fmt::format("grants: {} is not an IPv4 network in CIDR notation", network));
    for (const auto& name : grant.names)
      if (auto compiled = core::compile_glob_pattern(name); !compiled)
        return std::unexpected(fmt::format("grants: name {}: {}", name, compiled.error().message));
  }
  return config;
}

bool cidr_within(std::string_view inner, std::string_view outer) {
  const auto a = spec::parse_ipv4_cidr(inner);
  const auto b = spec::parse_ipv4_cidr(outer);
  if (!a || !b) return false;
  // A shorter prefix covers more addresses, so such a network cannot lie inside the other. Equal
  // prefixes go on to the comparison.
  if (a->prefix < b->prefix) return false;
  // Prefix 0 has to leave here, because the mask below would shift a 32-bit value by 32, which is
  // undefined.
  if (b->prefix == 0) return true;
  const auto bits = [](const spec::Ipv4Cidr& c) {
    return (std::uint32_t{c.address[0]} << 24) | (std::uint32_t{c.address[1]} << 16) |
           (std::uint32_t{c.address[2]} << 8) | std::uint32_t{c.address[3]};
  };
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - b->prefix);
  return (bits(*a) & mask) == (bits(*b) & mask);
}

bool grant_matches_team_and_view(const json::value& grant, std::string_view team,
                                 std::string_view view) {
  const auto* object = grant.if_object();
  if (object == nullptr) return false;
  const auto* name = object->if_contains("team");
  if (name == nullptr || !name->is_string() || name->get_string() != team) return false;
  const auto* views = object->if_contains("network_views");
  if (views == nullptr || !views->is_array()) return false;
  for (const auto& entry : views->get_array())
    if (entry.is_string() && entry.get_string() == view) return true;
  return false;
}

std::vector<std::string> granted_networks(const json::value& grants, std::string_view team,
                                          std::string_view view) {
  std::vector<std::string> out;
  const auto* list = grants.if_array();
  if (list == nullptr) return out;
  for (const auto& grant : *list) {
    // Team and view must match in the same grant, so a network counts only for the views listed
    // beside it. The match also proves that the grant is an object, which get_object needs.
    if (!grant_matches_team_and_view(grant, team, view)) continue;
    for (auto network : strings_of(grant.get_object(), "networks")) out.emplace_back(network);
  }
  return out;
}

std::vector<core::GlobPattern> granted_name_patterns(const json::value& grants,
                                                     std::string_view team) {
  std::vector<core::GlobPattern> out;
  // Patterns are lower-cased before compiling, so they are meant for names that have been
  // lower-cased too.
  for (const auto* grant : grants_of_team(grants, team))
    for (auto pattern : strings_of(*grant, "names"))
      if (auto compiled = core::compile_glob_pattern(ascii_lower(pattern)))
        out.push_back(std::move(*compiled));
  return out;
}

td::Result<void, std::string> check_infoblox_query_grants(const json::value& grants,
                                                          std::string_view team,
                                                          const spec::TargetSource& query) {
  const auto mine = grants_of_team(grants, team);
  if (mine.empty()) return std::unexpected(fmt::format("the connection grants team {} nothing", team));
  // A query that names no object has nothing to compare, so any grant for the team is enough.
  if (!query.object) return {};
  if (*query.object == spec::WapiObject::ipv4address) {
    const std::string view = query.network_view.value_or("default");
    // get_array needs an array, which the non-empty `mine` has proved. The view is tested apart
    // from its networks because a view can be granted with an empty list, and the two cases get
    // different answers.
    const bool view_granted =
        std::any_of(grants.get_array().begin(), grants.get_array().end(),
                    [&](const json::value& g) { return grant_matches_team_and_view(g, team, view); });
    const std::vector<std::string> granted = granted_networks(grants, team, view);
    if (!view_granted)
      return std::unexpected(fmt::format("network view {} is not granted to team {}", view, team));
    // A query without networks is accepted as soon as the view has at least one granted network.
    if (query.networks.empty()) {
      if (granted.empty())
        return std::unexpected(fmt::format("no networks are granted to team {}", team));
      return {};
    }
    for (const auto& network : query.networks) {
      const bool inside = std::any_of(granted.begin(), granted.end(),
                                      [&](std::string_view g) { return cidr_within(network, g); });
      if (!inside)
        return std::unexpected(fmt::format(
            "network {} is outside the networks granted to team {}", network, team));
    }
    return {};
  }
  const std::string name = ascii_lower(query.name.value_or(""));
  // Only this team's grants are passed on, so another team's patterns cannot admit the name.
  std::vector<json::value> team_grants;
  for (const auto* grant : mine) team_grants.emplace_back(*grant);
  if (spec::grant_names_match(team_grants, name)) return {};
  return std::unexpected(
      fmt::format("name pattern {} is outside the names granted to team {}", name, team));
}

}  // namespace td::api::connections
