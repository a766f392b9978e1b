/*
 * Turns the stored OAuth grants of a tenant, or of one user in it, into views that name the user.
 * The user ids are gathered first so that one actor lookup serves the whole list, and the rows
 * keep the order in which the store returned them.
 */
#include "td-api/views/mcp_grants.hpp"

#include "td-api/error_map.hpp"
#include "td-api/views/actors.hpp"
#include "td-store/views_lists.hpp"

namespace td::api::views {

td::Result<McpGrantList, ApiError> list_mcp_grant_views(
    store::Tx& tx, const core::Uuid& tenant_id, const std::optional<core::Uuid>& only_user) {
  auto rows = store::list_oauth_grants(tx, tenant_id, only_user);
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  std::vector<core::Uuid> users;
  users.reserve(rows->size());
  for (const auto& row : *rows) users.push_back(row.user_id);
  auto actors = load_actor_map(tx, users);
  if (!actors) return std::unexpected(std::move(actors.error()));
  McpGrantList list;
  list.items.reserve(rows->size());
  // The rows are not const because the name and the roles are moved out of them, so they must not
  // be read after this loop.
  for (auto& row : *rows) {
    list.items.push_back(McpGrant{.id = row.id,
                                  .client_id = row.client_id,
                                  .client_name = std::move(row.client_name),
                                  .user = resolve_actor(*actors, row.user_id),
                                  .roles = std::move(row.roles),
                                  .created_at = row.created_at,
                                  .last_used_at = row.last_used_at,
                                  .expires_at = row.refresh_expires_at});
  }
  return list;
}

}  // namespace td::api::views
