#pragma once
// Who did something, and role bindings, service accounts and tenants, as
// management answers show them. The rows hold identifiers only; these
// views turn them into names a person reads, from values the handler has
// already loaded. An account or team that is gone falls back to its id (or
// to no owner) so that it never breaks a listing.

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "td-api/error.hpp"
#include "td-core/api/access.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/api/tenant_ref.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"
#include "td-store/identity.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/tenant.hpp"

namespace td::api::views {

struct ActorEntry {
  std::string kind;  // "human" or "service"
  std::string display_name;
};

// Known actors by account id.
using ActorMap = std::unordered_map<core::Uuid, ActorEntry>;

ActorMap actor_map_from_names(std::vector<store::UserDisplayName> names);

// The accounts among `ids` (repeats are fine; none: no statement). A
// database failure comes back converted.
td::Result<ActorMap, ApiError> load_actor_map(store::Tx& tx, std::span<const core::Uuid> ids);
td::Result<ActorMap, ApiError> load_actor_map(store::Tx& tx, const std::optional<core::Uuid>& id);

// The map's kind and name; an unknown id shows as a human named by the
// id's text.
ActorRef resolve_actor(const ActorMap& actors, const core::Uuid& id);
// None for no id.
std::optional<ActorRef> resolve_actor(const ActorMap& actors, const std::optional<core::Uuid>& id);

// `teams`: the tenant's teams; an owner scope whose team is not among them
// shows the team id's text. `expired` and `due` compare against one reading
// of the clock (`now` for the second form).
RoleBinding build_role_binding_view(const store::RoleBindingRecord& row,
                                    std::span<const store::TeamRecord> teams);
RoleBinding build_role_binding_view(const store::RoleBindingRecord& row,
                                    std::span<const store::TeamRecord> teams, core::Timestamp now);

// `owner` is the slug of the listed owner team; absent without one, or when
// the team is not listed (never the id's text).
ServiceAccountView build_service_account_view(const store::ServiceAccountRecord& account,
                                              std::span<const store::TeamRecord> teams);

TenantRef build_tenant_ref(const store::TenantRecord& tenant);

}  // namespace td::api::views
