#pragma once
// An agent's failed configuration reload as its own reports show it.

#include <optional>

#include "td-core/types/agent_status.hpp"
#include "td-store/pg/db.hpp"

namespace td::store {

// Moves the agent to out_of_sync for reason reload_failed, in one
// statement, only while it has a desired artifact it has not applied, is
// not in render_error and is not already out of sync for that reason.
// The previous sync value when the row changed; none otherwise.
StoreResult<std::optional<core::Sync>> mark_agent_reload_failed(Tx& tx, const Uuid& tenant,
                                                                const Uuid& agent);

}  // namespace td::store
