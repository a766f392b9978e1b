#pragma once
// Who did something, for every list answer: the principal ids a view
// gathers from its rows are looked up together (one statement per view,
// none without ids), and each id becomes an ActorRef through the map. An
// id without a user row is shown, never dropped: as a human named by its
// id's text.

#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "td-api/error.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::views {

struct ActorEntry {
  std::string kind;  // "human" or "service"
  std::string display_name;
};

using ActorMap = std::unordered_map<core::Uuid, ActorEntry>;

// Repeated ids are fine. A database failure comes back converted.
td::Result<ActorMap, ApiError> load_actor_map(store::Tx& tx, std::span<const core::Uuid> ids);
td::Result<ActorMap, ApiError> load_actor_map(store::Tx& tx, const std::optional<core::Uuid>& id);

ActorRef resolve_actor(const ActorMap& actors, const core::Uuid& id);
// None for no id.
std::optional<ActorRef> resolve_actor(const ActorMap& actors, const std::optional<core::Uuid>& id);

}  // namespace td::api::views
