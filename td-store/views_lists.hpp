#pragma once
// Reads that the shared list views need beyond the domain modules: the
// revisions of a page in one statement, an agent's newest actions, the
// number of agents each pin applies to (counted by the database, so that a
// pin list never loads a tenant's agents and hosts into the server) and the MCP grants of a
// tenant. Every function runs on the caller's transaction and never
// commits; database errors come back unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "td-store/agents_actions.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/spec.hpp"

namespace td::store {

// The tenant's revisions among the ids, in no defined order; unknown ids
// are missing.
StoreResult<std::vector<SpecRevisionRecord>> select_spec_revisions_by_ids(
    Tx& tx, const Uuid& tenant_id, std::span<const std::int64_t> revision_ids);


// Per pin, in the order given, the agents it applies to now: for an agent
// pin 1 while that agent exists, else 0; for a selector pin the agents of a
// listed kind whose host's effective labels the selector matches. A
// selector that does not read, or a pin of neither form, counts 0. One
// statement for all pins (a single pass over the agents, each selector
// evaluated once per host), none without pins.
StoreResult<std::vector<std::int64_t>> count_pin_agents(Tx& tx, const Uuid& tenant_id,
                                                        std::span<const PinRecord> pins);

// oauth_grant `g` joined with its client `c`; the token hashes are never read.
struct OAuthGrantRow {
  Uuid id;
  Uuid tenant_id;
  Uuid client_id;
  std::string client_name;
  Uuid user_id;
  std::optional<std::vector<std::string>> roles;  // none: all of the user's roles
  Timestamp access_expires_at;
  Timestamp refresh_expires_at;
  Timestamp created_at;
  std::optional<Timestamp> last_used_at;
};

template <>
struct RowShape<OAuthGrantRow> {
  using T = OAuthGrantRow;
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id).of("g."), col("tenant_id", &T::tenant_id).of("g."),
      col("client_id", &T::client_id).of("g."),
      col("client_name", &T::client_name).computed("c.name"), col("user_id", &T::user_id).of("g."),
      col("roles", &T::roles).of("g.").cast_to("text[]"),
      col("access_expires_at", &T::access_expires_at).of("g."),
      col("refresh_expires_at", &T::refresh_expires_at).of("g."),
      col("created_at", &T::created_at).of("g."), col("last_used_at", &T::last_used_at).of("g."));
};

// The tenant's grants, of one user when `user_id` is given; newest first.
StoreResult<std::vector<OAuthGrantRow>> list_oauth_grants(Tx& tx, const Uuid& tenant_id,
                                                          const std::optional<Uuid>& user_id);

}  // namespace td::store
