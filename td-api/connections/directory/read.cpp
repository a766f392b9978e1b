/*
 * Fetches team members and, if configured, inventory hosts from the directory and turns them into
 * the store's forms. Access is opened first, then members and hosts are read over separate
 * sessions, and an error in either fails the whole read. Members come back under team slugs, which
 * are exchanged for team ids in a later step that needs the current team list.
 */
#include "td-api/connections/directory/read.hpp"

#include <unordered_map>

#include "td-api/connections/directory/teams.hpp"
#include "td-api/directory/entry.hpp"
#include "td-api/directory/filter.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::api::connections {

namespace {

namespace dir = directory;

// One session serves all mapped teams. A failed search discards the teams already read, because a
// partial answer would look like people having left their groups.
td::Result<std::map<std::string, store::DirectoryMembers>, dir::DirectoryError> read_members(
    const DirectoryAccess& access) {
  const auto& config = access.config;
  auto session = dir::DirectorySession::connect(access.target, access.password);
  if (!session) return std::unexpected(std::move(session.error()));
  std::map<std::string, store::DirectoryMembers> out;
  const std::string all_users = dir::build_all_users_filter(config.user_filter);
  for (const auto& mapping : config.teams) {
    // In LDAP filter syntax (& ...) requires every part to match, so an entry must pass the user
    // filter and also be in the group.
    const std::string filter =
        "(&" + all_users + dir::format_member_of_filter(config.nested, mapping.group) + ")";
    auto found =
        session->search(config.user_base, dir::SearchScope::subtree, filter, {config.id_attribute});
    if (!found) return std::unexpected(std::move(found.error()));
    store::DirectoryMembers members;
    for (const auto& entry : *found) {
      auto id = dir::ldap_entry_attr_first(entry, config.id_attribute);
      // Without the id attribute there is nothing to match a linked login against, so the entry is
      // not even counted as pending.
      if (!id) continue;
      members.insert_or_assign(std::move(*id), entry.dn);
    }
    // A group with no matches is stored as an empty set, not left out; planning then sees the team
    // and can remove its members.
    out.insert_or_assign(mapping.team, std::move(members));
  }
  return out;
}

// U+0000, which no stored text holds, shown as U+FFFD in a problem.
std::string shown_text(std::string_view text) {
  // Going byte by byte is sound for UTF-8, where a zero byte occurs only as U+0000 itself.
  std::string out;
  for (const char c : text) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out.push_back(c);
  }
  return out;
}

struct HostsRead {
  std::vector<InputRecord> records;
  std::vector<RecordProblem> problems;  // in the order met
};

// Two passes: the first builds a record for each host entry, the second searches once per
// configured group and adds that group's labels to the records found.
td::Result<HostsRead, dir::DirectoryError> read_hosts(const DirectoryAccess& access,
                                                      const dir::InventoryConfig& inventory) {
  const bool nested = access.config.nested;
  auto session = dir::DirectorySession::connect(access.target, access.password);
  if (!session) return std::unexpected(std::move(session.error()));
  std::vector<std::string> attrs{inventory.host_attribute};
  for (const auto& [key, attribute] : inventory.attributes) attrs.push_back(attribute);
  auto found = session->search(inventory.base, dir::SearchScope::subtree, inventory.filter, attrs);
  if (!found) return std::unexpected(std::move(found.error()));

  HostsRead read;
  // Keyed by lower-cased host name, so entries that differ only in case share one record, the
  // later replacing the earlier, and the result comes out in key order.
  std::map<std::string, InputRecord> records;
  std::unordered_map<std::string, std::string> key_of_dn;
  for (const auto& entry : *found) {
    // A value holding U+0000 cannot be stored: its record, or its label,
    // is left out, and the run's report says so.
    auto host = dir::ldap_entry_attr_text(entry, inventory.host_attribute);
    if (!host) continue;
    if (host->find('\0') != std::string::npos) {
      read.problems.push_back(RecordProblem{shown_text(core::to_lower(*host)), "invalid",
                                            "the host name holds U+0000; the record is left out"});
      continue;
    }
    InputRecord record;
    // A host given as Web01 gets the key web01 and keeps Web01 as its name.
    record.key = core::to_lower(*host);
    record.name = *host;
    std::map<std::string, std::string> labels;
    // Set before the attributes, so an attribute configured under the same label key overrides the
    // path.
    if (inventory.ou_label) {
      const std::string path = dir::dn_to_path(entry.dn);
      if (!path.empty()) labels[*inventory.ou_label] = path;
    }
    for (const auto& [key, attribute] : inventory.attributes) {
      auto value = dir::ldap_entry_attr_text(entry, attribute);
      if (!value) continue;
      if (value->find('\0') != std::string::npos) {
        read.problems.push_back(RecordProblem{
            record.key, "invalid_label",
            "label " + core::debug_quote(key) + ": the value holds U+0000; ignored"});
        continue;
      }
      labels[key] = std::move(*value);
    }
    // Assigned even when empty; the group pass dereferences labels without a check and relies on
    // this.
    record.labels = std::move(labels);
    key_of_dn[entry.dn] = record.key;
    // Copied first because the record, which holds the key, is moved in the next statement.
    const std::string key = record.key;
    records.insert_or_assign(key, std::move(record));
  }
  for (const auto& group : inventory.groups) {
    const std::string filter =
        "(&" + inventory.filter + dir::format_member_of_filter(nested, group.group) + ")";
    // In LDAP the attribute list "1.1" asks for no attributes; the DN alone is enough to find the
    // record.
    auto members = session->search(inventory.base, dir::SearchScope::subtree, filter, {"1.1"});
    if (!members) return std::unexpected(std::move(members.error()));
    for (const auto& entry : *members) {
      // An entry skipped in the first pass, or one that appeared since, has no record and is
      // passed over.
      auto key = key_of_dn.find(entry.dn);
      if (key == key_of_dn.end()) continue;
      auto record = records.find(key->second);
      if (record == records.end()) continue;
      // Group labels override those from the path and attributes, and a later group overrides an
      // earlier one.
      for (const auto& [label, value] : group.labels) (*record->second.labels)[label] = value;
    }
  }
  read.records.reserve(records.size());
  for (auto& [key, record] : records) read.records.push_back(std::move(record));
  return read;
}

}  // namespace

td::Result<DirectoryRead, ApiError> read_directory(const state::AppState& state,
                                                   const core::Uuid& tenant,
                                                   const store::ConnectionRecord& row) {
  auto access = open_directory_access(state, tenant, row);
  if (!access) return std::unexpected(std::move(access.error()));
  DirectoryRead read;
  auto members = read_members(*access);
  if (!members) return std::unexpected(directory_error_to_api(members.error()));
  read.membership = std::move(*members);
  // Without an inventory section, records stays unset, which planning takes as leaving the hosts
  // alone.
  if (access->config.inventory) {
    auto hosts = read_hosts(*access, *access->config.inventory);
    if (!hosts) return std::unexpected(directory_error_to_api(hosts.error()));
    read.records = std::move(hosts->records);
    read.problems = std::move(hosts->problems);
  }
  return read;
}

// A slug for which no team id is found is dropped, so a team gone since the settings were saved
// does not fail the run.
TeamMembership key_membership_by_team_id(
    const std::map<std::string, store::DirectoryMembers>& by_slug,
    std::span<const store::TeamRecord> teams) {
  TeamMembership out;
  for (const auto& [slug, members] : by_slug)
    if (auto found = team_id_for_slug(teams, std::pair<std::string, store::DirectoryMembers>(
                                                 slug, members)))
      out.insert_or_assign(found->first, std::move(found->second));
  return out;
}

}  // namespace td::api::connections
