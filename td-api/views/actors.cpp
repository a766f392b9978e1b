#include "td-api/views/actors.hpp"

#include "td-api/error_map.hpp"
#include "td-store/identity.hpp"

namespace td::api::views {

td::Result<ActorMap, ApiError> load_actor_map(store::Tx& tx, std::span<const core::Uuid> ids) {
  ActorMap actors;
  if (ids.empty()) return actors;
  auto rows = store::load_user_display_names(tx, ids);
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  actors.reserve(rows->size());
  for (auto& row : *rows)
    actors.insert_or_assign(row.id, ActorEntry{std::move(row.kind), std::move(row.display_name)});
  return actors;
}

td::Result<ActorMap, ApiError> load_actor_map(store::Tx& tx, const std::optional<core::Uuid>& id) {
  if (!id) return ActorMap{};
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

}  // namespace td::api::views
