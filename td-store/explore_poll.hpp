#pragma once
// A runner's exploration poll, on the store side: claiming its pending
// requests within the room it has for new sessions and trial runs. Runs on
// the caller's tenant transaction and never commits.

#include <cstdint>
#include <vector>

#include "td-store/explore.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"

namespace td::store {

// Looks at the runner's 50 oldest unclaimed, unanswered requests (rows a
// concurrent poll holds are skipped, so no request is handed out twice) and
// claims them oldest first: an "open" or "try" only while `capacity` lasts,
// each taking one; every other request regardless. Those left over stay
// pending. The claimed requests come back by created_at.
StoreResult<std::vector<ExploreRequest>> claim_explore_requests(Tx& tx, const Uuid& tenant_id,
                                                                const Uuid& runner_id,
                                                                std::uint32_t capacity);

}  // namespace td::store
