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
};

// Records, in one statement, that the agent failed to load a
// configuration. What was applied stays applied: the agent moves to
// out_of_sync for reason reload_failed when it has a desired artifact it has
// not applied, is not in render_error and is not already out of sync for
// that reason.
StoreResult<ReloadFailureMark> mark_agent_reload_failed(Tx& tx, const Uuid& tenant,
                                                        const Uuid& agent);

}  // namespace td::store
