/*
 * Turns stored rows into the values that management answers are written from. Account names take
 * two steps: load_actor_map reads the rows for a set of ids into a map, and resolve_actor then
 * answers from that map alone. The binding and service account builders search the caller's team
 * list for slugs, so they send no statement either. Nothing is kept between calls, and
 * load_actor_map is the one function here that can return an error.
 */
#include "td-api/views/actors.hpp"

#include "td-api/error_map.hpp"
#include "td-core/selector.hpp"

namespace td::api::views {
namespace {

// The pointer leads into the caller's span and lasts only as long as its elements; null means no
// listed team has the id.
const store::TeamRecord* find_team(std::span<const store::TeamRecord> teams, const core::Uuid& id) {
  for (const auto& team : teams) {
    if (team.id == id) return &team;
  }
  return nullptr;
}

BindingScope binding_scope(const store::RoleBindingRecord& row,
                           std::span<const store::TeamRecord> teams) {
  if (row.scope_kind == "tenant") return BindingScope::whole_tenant();
  if (row.scope_kind == "owner") {
    // An owner row without a team id is looked up under the default Uuid, so it still yields a
    // scope instead of failing.
    const core::Uuid team = row.scope_team_id.value_or(core::Uuid{});
    const store::TeamRecord* found = find_team(teams, team);
    return BindingScope::of_owner(found ? found->slug : team.to_string());
  }
  // Served in the selector's own order (the stored jsonb has its own); a
  // stored value that does not read as a selector is shown as it is.
  boost::json::value stored = row.scope_selector.value_or(boost::json::value(nullptr));
  // Every kind other than tenant and owner ends here, and an absent selector is tried as JSON
  // null. The value is moved out only after this attempt has read it.
  if (auto selector = core::parse_label_selector_value(stored))
    return BindingScope::of_selector(core::selector_to_json(*selector));
  return BindingScope::of_selector(std::move(stored));
}

}  // namespace

ActorMap actor_map_from_names(std::vector<store::UserDisplayName> names) {
  ActorMap actors;
  actors.reserve(names.size());
  // For a repeated id the last row wins, so the map can end up smaller than the reserved size.
  for (auto& row : names)
    actors.insert_or_assign(row.id, ActorEntry{std::move(row.kind), std::move(row.display_name)});
  return actors;
}

td::Result<ActorMap, ApiError> load_actor_map(store::Tx& tx, std::span<const core::Uuid> ids) {
  if (ids.empty()) return ActorMap{};
  auto rows = store::load_user_display_names(tx, ids);
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  return actor_map_from_names(std::move(*rows));
}

td::Result<ActorMap, ApiError> load_actor_map(store::Tx& tx, const std::optional<core::Uuid>& id) {
  if (!id) return ActorMap{};
  // The span covers the optional's own value, which outlives the call.
  return load_actor_map(tx, std::span<const core::Uuid>(&*id, 1));
}

ActorRef resolve_actor(const ActorMap& actors, const core::Uuid& id) {
  if (auto it = actors.find(id); it != actors.end())
    return ActorRef{id, it->second.kind, it->second.display_name};
  return ActorRef{id, "human", id.to_string()};
}

std::optional<ActorRef> resolve_actor(const ActorMap& actors, const std::optional<core::Uuid>& id) {
  if (!id) return std::nullopt;
  return resolve_actor(actors, *id);
}

RoleBinding build_role_binding_view(const store::RoleBindingRecord& row,
                                    std::span<const store::TeamRecord> teams) {
  return build_role_binding_view(row, teams, core::now());
}

RoleBinding build_role_binding_view(const store::RoleBindingRecord& row,
                                    std::span<const store::TeamRecord> teams, core::Timestamp now) {
  RoleBinding view;
  view.id = row.id;
  // A user id takes precedence if a row has both; with neither, the subject is a team with the
  // default Uuid.
  if (row.user_id) {
    view.subject_kind = SubjectKind::user;
    view.subject_id = *row.user_id;
  } else {
    view.subject_kind = SubjectKind::team;
    view.subject_id = row.team_id.value_or(core::Uuid{});
  }
  view.role = row.role;
  view.scope = binding_scope(row, teams);
  view.created_at = row.created_at;
  view.expires_at = row.expires_at;
  // The bound is inclusive: a binding that expires at 10:00:00 is already expired when now is
  // 10:00:00. Without an expiry the flag stays false. The due flag below follows the same rule.
  view.expired = row.expires_at && now >= *row.expires_at;
  view.review_due = row.review_due;
  view.due = row.review_due && now >= *row.review_due;
  view.reviewed_by = row.reviewed_by;
  view.reviewed_at = row.reviewed_at;
  return view;
}

ServiceAccountView build_service_account_view(const store::ServiceAccountRecord& account,
                                              std::span<const store::TeamRecord> teams) {
  ServiceAccountView view;
  view.id = account.id;
  view.name = account.name;
  view.description = account.description;
  if (account.owner_team_id) {
    if (const store::TeamRecord* team = find_team(teams, *account.owner_team_id))
      view.owner = team->slug;
  }
  view.created_at = account.created_at;
  return view;
}

TenantRef build_tenant_ref(const store::TenantRecord& tenant) {
  return {tenant.id, tenant.slug, tenant.display_name};
}

}  // namespace td::api::views
