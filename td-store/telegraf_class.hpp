#pragma once
// What the Telegraf endpoints read that no other area does: the members of
// a class token seen from one address, what was last served to that
// address, and why an instance last failed to render.
//
// Every function runs on the caller's transaction and never commits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"

namespace td::store {

// The token's instances last seen from the address (a host address) within
// the window, newest first.
StoreResult<std::vector<AgentInstance>> list_class_members_at_address(Tx& tx, const Uuid& tenant,
                                                                      const Uuid& token,
                                                                      const InetAddress& address,
                                                                      double window_seconds);

// The artifact last served to the address under the token.
StoreResult<std::optional<Bytes>> find_class_served(Tx& tx, const Uuid& tenant, const Uuid& token,
                                                    const InetAddress& address);

// The detail of the newest status event that moved the instance to
// render_error; none without one.
StoreResult<std::optional<boost::json::value>> find_render_error_detail(Tx& tx, const Uuid& tenant,
                                                                        const Uuid& agent);

}  // namespace td::store
