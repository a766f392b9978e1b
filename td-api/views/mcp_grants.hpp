#pragma once
// The MCP grants of a tenant: every grant for a tenant administrator, the
// caller's own otherwise (the caller decides which and passes the user).
// Newest first; not paged.

#include <optional>
#include <string>
#include <vector>

#include "td-api/error.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/api/page.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::views {

struct McpGrant {
  core::Uuid id;
  core::Uuid client_id;
  std::string client_name;
  ActorRef user;
  std::optional<std::vector<std::string>> roles;  // left out: all of the user's roles
  core::Timestamp created_at{};
  std::optional<core::Timestamp> last_used_at;
  core::Timestamp expires_at{};  // the refresh token's end, not the access token's
  friend bool operator==(const McpGrant&, const McpGrant&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<McpGrant>(
        "McpGrant", {}, field("id", &McpGrant::id), field("client_id", &McpGrant::client_id),
        field("client_name", &McpGrant::client_name), field("user", &McpGrant::user),
        field("roles", &McpGrant::roles).omit_absent(), field("created_at", &McpGrant::created_at),
        field("last_used_at", &McpGrant::last_used_at), field("expires_at", &McpGrant::expires_at));
  }
};

using McpGrantList = core::api::ItemList<McpGrant>;

// `only_user`: the caller's id when the caller is no tenant administrator.
td::Result<McpGrantList, ApiError> list_mcp_grant_views(store::Tx& tx, const core::Uuid& tenant_id,
                                                        const std::optional<core::Uuid>& only_user);

}  // namespace td::api::views
