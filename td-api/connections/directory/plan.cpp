/*
 * Works out what a directory read would change, writes it, and converts the read to and from the
 * payload a held run keeps. Planning compares each team's linked users with its present members
 * and, when there are host records, adds the inventory's effect. Applying does not use the listed
 * changes: it passes the full membership to the store, and the inventory plan after it. A held run
 * goes through payload, new plan, acceptance and apply in that order, so its effect reflects the
 * database at that moment.
 */
#include "td-api/connections/directory/plan.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "td-api/connections/inventory/apply.hpp"
#include "td-api/connections/runs/effect.hpp"
#include "td-api/connections/runs/rendering.hpp"
#include "td-api/error_map.hpp"
#include "td-core/record/core.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/connections.hpp"
#include "td-store/identity.hpp"

namespace td::api::connections {

namespace json = boost::json;

namespace {

// A member change before the user's name is known; names are loaded in one query after all teams
// are compared. The change field points at a string literal, so nothing has to own it.
struct Change {
  std::string team;
  core::Uuid user;
  const char* change;
};

}  // namespace

// Takes membership already keyed by team id. The caller must pass the same transaction to the
// apply step if plan and writes are to see the same state.
ApiResult<DirectoryPlan> plan_directory_run(state::AppState& state, store::Tx& tx,
                                            const core::Uuid& tenant_id,
                                            const store::ConnectionRecord& connection,
                                            const TeamMembership& membership,
                                            const std::optional<std::vector<InputRecord>>& records,
                                            std::span<const RecordProblem> read_problems) {
  const auto db = [](const store::StoreError& e) { return convert_db_error_to_api_error(e); };
  auto links = store::list_directory_links(tx, tenant_id, connection.id);
  if (!links) return std::unexpected(db(links.error()));
  auto teams = store::list_teams(tx, tenant_id);
  if (!teams) return std::unexpected(db(teams.error()));
  std::unordered_map<std::string, std::string> slug_of;
  for (const auto& team : *teams) slug_of[team.id.to_string()] = team.slug;

  DirectoryPlan plan;
  std::vector<Change> changes;
  std::vector<core::Uuid> affected;
  for (const auto& [team_id, members] : membership) {
    const std::vector<core::Uuid> wanted = store::collect_linked_user_ids(members, *links);
    // Pending counts entries per team, not people: one unlinked entry in two mapped groups adds 2.
    for (const auto& [entry, dn] : members)
      if (!links->contains(entry)) ++plan.effect.members_pending;
    auto current = store::list_team_member_ids(tx, tenant_id, team_id);
    if (!current) return std::unexpected(db(current.error()));
    // set_difference needs both ranges in ascending order. The current members are sorted here;
    // the wanted ids are relied on to arrive sorted from the store.
    std::vector<core::Uuid> have = *current;
    std::sort(have.begin(), have.end());
    auto slug = slug_of.find(team_id.to_string());
    // A team id absent from the list gets an empty slug in the report; its changes are still
    // counted.
    const std::string team = slug != slug_of.end() ? slug->second : std::string();
    std::vector<core::Uuid> added;
    std::vector<core::Uuid> removed;
    // With wanted {A, B} and present {B, C}, this gives A as added and the next call gives C as
    // removed; B is in both and causes no change.
    std::set_difference(wanted.begin(), wanted.end(), have.begin(), have.end(),
                        std::back_inserter(added));
    std::set_difference(have.begin(), have.end(), wanted.begin(), wanted.end(),
                        std::back_inserter(removed));
    for (const auto& user : added) changes.push_back({team, user, "added"});
    for (const auto& user : removed) changes.push_back({team, user, "removed"});
    plan.effect.members_added += added.size();
    plan.effect.members_removed += removed.size();
    affected.insert(affected.end(), added.begin(), added.end());
    affected.insert(affected.end(), removed.begin(), removed.end());
  }
  // A user who leaves one team and joins another is in the list twice. unique drops only adjacent
  // duplicates, hence the sort first.
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  auto names = store::load_user_display_names(tx, affected);
  if (!names) return std::unexpected(db(names.error()));
  std::unordered_map<std::string, std::string> name_of;
  for (const auto& n : *names) name_of[n.id.to_string()] = n.display_name;
  // The cap limits the detail, not the totals: 130 changes give counts that add up to 130 but list
  // the first 100, in team order.
  for (std::size_t i = 0; i < changes.size() && i < MEMBER_CHANGES_KEPT; ++i) {
    const auto& c = changes[i];
    const std::string id = c.user.to_string();
    auto name = name_of.find(id);
    // A user without a loaded name is shown by id, so the change still appears.
    plan.effect.member_changes.push_back(
        MemberChange{c.team, name != name_of.end() ? name->second : id, c.change});
  }

  // Absent records mean no inventory is configured, and hosts are left out of the plan. An empty
  // list is different: it is planned as an inventory that found no hosts.
  if (records) {
    auto keys = store::list_connection_label_keys(tx, tenant_id, connection.id);
    if (!keys) return std::unexpected(db(keys.error()));
    auto inventory = store::StoreResult<InventoryPlan>(
        plan_inventory_records(tx, tenant_id, connection, *keys, *records));
    if (!inventory) return std::unexpected(db(inventory.error()));
    // What the read could not keep was met first.
    inventory->problems.insert(inventory->problems.begin(), read_problems.begin(),
                               read_problems.end());
    auto effect = compute_connection_run_effect(tx, render::process_spec_tree_cache(),
                                                run_rendering(state), tenant_id, *keys, *inventory);
    if (!effect) return std::unexpected(db(effect.error()));
    // The computed effect replaces the whole of plan.effect below, so the membership figures must
    // be carried over before that assignment or they would be lost.
    effect->members_added = plan.effect.members_added;
    effect->members_removed = plan.effect.members_removed;
    effect->members_pending = plan.effect.members_pending;
    effect->member_changes = std::move(plan.effect.member_changes);
    plan.effect = std::move(*effect);
    plan.inventory = std::move(*inventory);
    // Kept so that the apply step works with the same label keys the plan was made from.
    plan.label_keys = std::move(*keys);
  }
  return plan;
}

// Stores what the directory answered, including entries with no linked user, so someone who links
// a login while the run is held is counted when it is planned again.
json::value directory_run_payload(const TeamMembership& membership,
                                  const std::optional<std::vector<InputRecord>>& records) {
  json::object teams;
  for (const auto& [team_id, members] : membership) {
    json::object entries;
    for (const auto& [entry, dn] : members) entries[entry] = dn;
    teams[team_id.to_string()] = std::move(entries);
  }
  json::object out;
  out["membership"] = std::move(teams);
  // The null keeps "no inventory" apart from an empty array, a distinction the held apply depends
  // on.
  out["records"] = records ? core::to_json_value(*records) : json::value(nullptr);
  return out;
}

// The inverse of the membership part written above. It stops at the first fault and returns no
// partial result, since a team with entries missing would look like one with members to remove.
td::Result<TeamMembership, std::string> read_membership_payload(const json::value& value) {
  const auto* teams = value.if_object();
  if (teams == nullptr) return std::unexpected(std::string("membership: expected an object"));
  TeamMembership out;
  for (const auto& [key, members] : *teams) {
    auto team_id = core::Uuid::parse(key);
    if (!team_id)
      return std::unexpected(
          fmt::format("membership: invalid key \"{}\", expected a formatted UUID string",
                      std::string_view(key)));
    const auto* entries = members.if_object();
    if (entries == nullptr)
      return std::unexpected(fmt::format("membership.{}: expected an object", std::string_view(key)));
    store::DirectoryMembers read;
    for (const auto& [entry, dn] : *entries) {
      const auto* text = dn.if_string();
      if (text == nullptr)
        return std::unexpected(fmt::format("membership.{}: expected text values",
                                           std::string_view(key)));
      read.insert_or_assign(std::string(entry), std::string(*text));
    }
    out.insert_or_assign(*team_id, std::move(read));
  }
  return out;
}

// The array check comes first to give a plain message; faults inside the records are reported in
// the reader's own words.
td::Result<std::vector<InputRecord>, std::string> read_records_payload(const json::value& value) {
  if (!value.is_array()) return std::unexpected(std::string("records: expected an array"));
  auto read = read_input_records(value);
  if (!read) return std::unexpected(read.error().detail());
  return std::move(*read);
}

// Takes the plan by value because the inventory part is consumed. An error can come after some
// teams are written, so the caller must not commit then.
ApiResult<void> apply_directory_plan(store::Tx& tx, const core::Uuid& tenant_id,
                                     const store::ConnectionRecord& connection,
                                     const TeamMembership& membership, DirectoryPlan plan) {
  for (const auto& [team_id, members] : membership)
    if (auto synced =
            store::sync_directory_team_members(tx, tenant_id, connection.id, team_id, members);
        !synced)
      return std::unexpected(convert_db_error_to_api_error(synced.error()));
  if (plan.inventory)
    if (auto applied = apply_inventory_run(std::move(*plan.inventory), tx, connection,
                                           plan.label_keys, tenant_id);
        !applied)
      return std::unexpected(convert_db_error_to_api_error(applied.error()));
  return {};
}

ApiResult<Effect> apply_held_directory_run(state::AppState& state, store::Tx& tx,
                                           const core::Uuid& tenant_id,
                                           const store::ConnectionRecord& connection,
                                           const store::ConnectionRunRecord& held,
                                           const RunAcceptance& accept) {
  // These pointers look into held.payload and own nothing, so the held record must stay alive and
  // unchanged until both parts are read.
  const json::object* payload = held.payload ? held.payload->if_object() : nullptr;
  const json::value* listed = payload != nullptr ? payload->if_contains("membership") : nullptr;
  if (listed == nullptr)
    return std::unexpected(
        make_internal_error("held run without membership", {{"run_id", held.id.to_string()}}));
  auto membership = read_membership_payload(*listed);
  if (!membership)
    return std::unexpected(
        make_internal_error(membership.error(), {{"run_id", held.id.to_string()}}));
  std::optional<std::vector<InputRecord>> records;
  // A missing key is treated like null: the run has no inventory part and hosts stay as they are.
  if (const auto* stored = payload->if_contains("records"); stored && !stored->is_null()) {
    auto read = read_records_payload(*stored);
    if (!read)
      return std::unexpected(make_internal_error(read.error(), {{"run_id", held.id.to_string()}}));
    records = std::move(*read);
  }
  // The payload holds no read problems, so the default empty list applies and the new effect
  // reports only those found in planning.
  auto plan = plan_directory_run(state, tx, tenant_id, connection, *membership, records);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Copied because the plan is moved into the apply step, while the effect is still needed for the
  // caller.
  Effect effect = plan->effect;
  // The caller judges the fresh effect before members or hosts are written; its refusal is
  // returned unchanged.
  if (auto accepted = accept(effect); !accepted) return std::unexpected(std::move(accepted.error()));
  if (auto applied = apply_directory_plan(tx, tenant_id, connection, *membership, std::move(*plan));
      !applied)
    return std::unexpected(std::move(applied.error()));
  return effect;
}

}  // namespace td::api::connections
