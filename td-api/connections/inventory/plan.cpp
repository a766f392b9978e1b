/*
 * Matches pushed inventory records to a tenant's hosts and collects what a run would do in one
 * plan. The hosts are first indexed by lower-cased name, short name or agent fact, as the
 * connection's config chooses. A single pass then takes the records in push order: it normalises
 * the key, filters labels, resolves the owner and looks the key up, falling back to a named host
 * or a new one. The pass carries state between records (keys seen, names to create, held hosts
 * passed on), so push order decides who wins a conflict.
 */
#include "td-api/connections/inventory/plan.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "td-api/connections/inventory/settings.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-store/agents.hpp"
#include "td-store/identity.hpp"
#include "td-store/inventory.hpp"

namespace td::api::connections {

namespace {

// Keys and record names are measured in code points, host names in bytes. A key of 255 two-byte
// letters is therefore accepted as a key, yet at 510 bytes it cannot name a new host.
constexpr std::size_t kMaxKeyChars = 255;
constexpr std::size_t kMaxRecordNameChars = 255;
constexpr std::size_t kMaxHostNameBytes = 255;
constexpr std::size_t kAmbiguousNamesListed = 5;

struct Candidate {
  core::Uuid id;
  std::string name;
};

using HostIndex = std::unordered_map<std::string, std::vector<Candidate>>;

// Walks code points, not bytes, because UTF-8 continuation bytes also lie in 0x80 to 0x9f and
// would be mistaken for control characters. Refused are U+0000 to U+001F and U+007F to U+009F;
// U+00A0 is the first code point accepted again. The loop relies on next_code_point moving pos
// forward.
bool is_usable_host_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostNameBytes) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t cp = core::next_code_point(name, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
  }
  return true;
}

// Gives the full count but names at most five hosts, in candidate order: seven matches read
// "matches 7 hosts" followed by the first five names.
std::string ambiguous_detail(const std::vector<Candidate>& candidates) {
  std::string names;
  for (std::size_t i = 0; i < candidates.size() && i < kAmbiguousNamesListed; ++i) {
    if (i > 0) names += ", ";
    names += candidates[i].name;
  }
  return fmt::format("matches {} hosts ({}); no labels set", candidates.size(), names);
}

// Maps each lower-cased match text to the hosts that carry it. Record keys are lower-cased before
// the lookup, so an entry in mixed case could not be found. By short name, web1.a.example and
// web1.b.example both land under "web1", which makes that key ambiguous.
store::StoreResult<HostIndex> build_host_index(store::Tx& tx, const core::Uuid& tenant_id,
                                               const InventoryMatch& match,
                                               const std::vector<store::HostRecord>& hosts) {
  HostIndex index;
  if (match.mode != InventoryMatchMode::fact) {
    for (const auto& host : hosts) {
      auto text = match.mode == InventoryMatchMode::name ? core::to_lower(host.name)
                                                         : host_short_name(host.name);
      index[std::move(text)].push_back({host.id, host.name});
    }
    return index;
  }
  // Points into the caller's vector, which must be neither changed nor reordered while this map is
  // in use.
  std::unordered_map<core::Uuid, const store::HostRecord*> by_id;
  for (const auto& host : hosts) by_id.emplace(host.id, &host);
  auto agents = store::list_agent_instances(tx, tenant_id);
  if (!agents) return std::unexpected(std::move(agents.error()));
  // Sorted by id so that the candidates of an ambiguous fact are listed in the same order on every
  // run.
  std::sort(agents->begin(), agents->end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const auto& agent : *agents) {
    auto host = by_id.find(agent.host_id);
    if (host == by_id.end()) continue;
    auto text = store::fact_text_at_path(agent.facts, match.fact_path);
    if (!text) continue;
    auto& listed = index[core::to_lower(*text)];
    // Several agents of one host reporting the same text make one candidate.
    if (std::none_of(listed.begin(), listed.end(),
                     [&](const Candidate& c) { return c.id == agent.host_id; }))
      listed.push_back({host->second->id, host->second->name});
  }
  return index;
}

}  // namespace

bool same_host_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

store::StoreResult<InventoryPlan> plan_inventory_records(store::Tx& tx, const core::Uuid& tenant_id,
                                                         const store::ConnectionRecord& connection,
                                                         std::span<const std::string> label_keys,
                                                         std::span<const InputRecord> records) {
  // The mode decides both how hosts are indexed and, further down, whether a key may serve as the
  // name of a new host.
  const InventoryMatch match = read_inventory_match(connection.config);
  auto hosts = store::list_hosts(tx, tenant_id);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  // The store gives hosts in no particular order; by name, ambiguity
  // details list the same hosts every time.
  std::sort(hosts->begin(), hosts->end(), [](const auto& a, const auto& b) {
    // The id breaks ties between hosts of one name, which keeps the order fixed.
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  auto index = build_host_index(tx, tenant_id, match, *hosts);
  if (!index) return std::unexpected(std::move(index.error()));
  const std::set<std::string, std::less<>> owned_keys(label_keys.begin(), label_keys.end());

  InventoryPlan plan;
  plan.sets_owners = inventory_sets_owners(connection.config);

  auto teams = store::list_teams(tx, tenant_id);
  if (!teams) return std::unexpected(std::move(teams.error()));
  std::unordered_map<std::string, core::Uuid> team_by_slug;
  for (const auto& team : *teams) team_by_slug.emplace(team.slug, team.id);

  // The hosts that the connection's last applied records hold, with their
  // keys. A record that names such a host, under its own key or a key this
  // push no longer carries, matches it: the host is the one the connection
  // created for it, not a stranger's of the same name, and refusing it
  // would leave it without records and delete it as an orphan.
  auto previous = store::list_connection_records(tx, tenant_id, connection.id);
  if (!previous) return std::unexpected(std::move(previous.error()));
  // One host can have several keys here, since two records may match it, for example through two
  // agents reporting different facts.
  std::unordered_map<core::Uuid, std::vector<std::string>> held_by;
  for (const auto& row : *previous)
    if (row.host_id) held_by[*row.host_id].push_back(row.key);
  // Gathered from the whole push before the main loop, because a record must know whether a host's
  // former key appears later in the list. The normalisation has to stay the same as the one in the
  // loop.
  std::unordered_set<std::string> pushed_keys;
  for (const auto& record : records)
    pushed_keys.insert(core::to_lower(core::trim_white_space(record.key)));
  std::unordered_set<core::Uuid> passed_on;  // held hosts a new key took in this push
  // Decides whether a record may take a host it names but does not match. Say the host was held
  // under "a": a record with key "a" may take it; one with key "b" may not while "a" is still
  // pushed; once "a" is gone, "b" takes it and a following "c" is refused, because the insert into
  // passed_on succeeds once per host. That insert is a side effect, so call this only when a yes
  // leads to a match.
  auto keeps_held_host = [&](const core::Uuid& host_id, const std::string& key) {
    const auto held = held_by.find(host_id);
    if (held == held_by.end()) return false;
    const auto& keys = held->second;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
    if (std::any_of(keys.begin(), keys.end(),
                    [&](const std::string& k) { return pushed_keys.contains(k); }))
      return false;
    return passed_on.insert(host_id).second;
  };

  std::unordered_set<std::string> seen_keys;
  std::unordered_set<std::string> created_names;  // lower-cased
  for (const auto& record : records) {
    // Reports the key as pushed, not the normalised one, so that a sender can find the record.
    auto problem = [&](std::string_view code, std::string detail) {
      plan.problems.push_back(RecordProblem{record.key, std::string(code), std::move(detail)});
    };

    std::string key = core::to_lower(core::trim_white_space(record.key));
    // Checked before seen_keys, so two blank keys are both reported as invalid and not the second
    // as a duplicate.
    if (key.empty() || core::count_code_points(key) > kMaxKeyChars) {
      problem("invalid", "the key is empty or longer than 255 characters");
      ++plan.dropped;
      continue;
    }
    if (!seen_keys.insert(key).second) {
      problem("duplicate", "a record with this key came earlier; this one is ignored");
      ++plan.dropped;
      continue;
    }

    core::Labels labels;
    if (record.labels) {
      // Label keys are compared exactly, unlike record keys: "Env" is refused where the connection
      // owns "env". A refused label leaves the record and its other labels in place.
      for (const auto& [label_key, value] : *record.labels) {
        if (!owned_keys.contains(label_key))
          problem("label_not_owned", "label " + core::debug_quote(label_key) +
                                         " is not a key of this connection; ignored");
        else if (!is_valid_label(label_key, value))
          problem("invalid_label", "label " + core::debug_quote(label_key) +
                                       ": the value has more than 256 characters or control "
                                       "characters; ignored");
        else
          labels.emplace(label_key, value);
      }
    }

    std::optional<core::Uuid> owner_team;
    if (record.owner) {
      if (!plan.sets_owners) {
        // The slug is looked up trimmed but in its own case: " ops " finds the team ops, "Ops"
        // does not.
        problem("owner_not_allowed", "this connection does not set owners; owner ignored");
      } else if (auto team = team_by_slug.find(std::string(core::trim_white_space(*record.owner)));
                 team != team_by_slug.end()) {
        owner_team = team->second;
      } else {
        problem("unknown_team", "no team " + core::debug_quote(*record.owner) + "; owner ignored");
      }
    }

    // The record keeps its name as pushed, trimmed only where that alone
    // fits the records table, and none when even the trimmed name is empty
    // or too long: one bad name never fails the push.
    std::optional<std::string> kept_name;
    if (record.name) {
      std::string trimmed(core::trim_white_space(*record.name));
      if (trimmed.empty() || core::count_code_points(trimmed) > kMaxRecordNameChars)
        problem("invalid", "the name is empty or longer than 255 characters; kept without it");
      else if (core::count_code_points(*record.name) <= kMaxRecordNameChars)
        kept_name = *record.name;
      else
        kept_name = std::move(trimmed);
    }

    // Key and labels are copied, not moved, as the lookup, the host entry and a possible new host
    // still need them.
    PlannedRecord planned{key, std::move(kept_name), owner_team ? record.owner : std::nullopt,
                          labels, std::nullopt};
    // Counts records, not hosts, so two records on one host add two. The owner entry is written
    // even when it is empty, since an empty entry is what tells the apply to clear an owner.
    auto match_host = [&](const core::Uuid& host_id) {
      ++plan.matched;
      plan.host_labels[host_id] = labels;
      if (plan.sets_owners) plan.host_owners[host_id] = owner_team;
      planned.host_id = host_id;
    };
    // An index entry holds at least one candidate, so the branch after this one means two or more.
    // Such a record creates no host, even if it gives a name.
    if (auto found = index->find(key); found != index->end() && found->second.size() == 1) {
      match_host(found->second.front().id);
    } else if (found != index->end()) {
      problem("ambiguous", ambiguous_detail(found->second));
    } else {
      // Starts from the name as pushed, not from kept_name: a blank name is unusable and does not
      // fall back to the key. In fact mode the key is a fact's value, such as a serial number, and
      // so is no host name.
      std::optional<std::string> name;
      if (record.name)
        name = std::string(core::trim_white_space(*record.name));
      else if (match.mode != InventoryMatchMode::fact)
        name = key;
      const bool usable = name && is_usable_host_name(*name);
      // Needed because the key lookup can miss a host that exists under the given name; without
      // this search the record would create a second host of that name.
      const auto named =
          !usable ? hosts->end()
                  : std::find_if(hosts->begin(), hosts->end(), [&](const store::HostRecord& h) {
                      return same_host_name(h.name, *name);
                    });
      if (!usable) {
        problem("unmatched", "matches no host and names none to create");
      } else if (named != hosts->end() && keeps_held_host(named->id, key)) {
        match_host(named->id);
      } else if (named != hosts->end()) {
        problem("unmatched",
                "names host " + *name + ", which the key does not match; no labels set");
      } else if (!created_names.insert(core::to_lower(*name)).second) {
        problem("duplicate", "another record creates host " + *name);
      } else {
        // The size is read before this record is appended, so it is the record's own position.
        // Dropped records do not count: after one drop, the third record pushed gets position 1.
        plan.creates.push_back(
            HostToCreate{std::move(*name), labels, owner_team, plan.records.size()});
      }
    }
    // Reached by matched, ambiguous and unmatched records alike; one without a host is still
    // written with its labels.
    plan.records.push_back(std::move(planned));
  }
  return plan;
}

}  // namespace td::api::connections
