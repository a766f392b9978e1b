#pragma once
// An agent's failed configuration reload as its own reports show it.

#include <optional>

#include "td-core/types/agent_status.hpp"
#include "td-store/pg/db.hpp"

namespace td::store {

// What marking a failed reload changed.
struct ReloadFailureMark {
  // The sync value before, when the sync changed.
  std::optional<core::Sync> previous_sync;
  // The applied artifact, when the mark took it away.
  std::optional<Bytes> cleared_applied;
};

// Records, in one statement, that the agent failed to load `failed` (none:
// a configuration the report does not name). When `failed` is the agent's
// applied artifact, the agent runs none of it any more: the applied
// artifact (with its revision and time) is cleared until a load is proven
// again. The agent then moves to out_of_sync for reason reload_failed when
// it has a desired artifact it has not applied, is not in render_error and
// is not already out of sync for that reason.
StoreResult<ReloadFailureMark> mark_agent_reload_failed(
    Tx& tx, const Uuid& tenant, const Uuid& agent,
    const std::optional<Bytes>& failed = std::nullopt);

}  // namespace td::store
