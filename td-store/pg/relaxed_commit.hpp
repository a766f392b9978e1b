#pragma once
// Commits that return before their write-ahead log reaches disk.

#include "td-store/pg/db.hpp"

namespace td::store {

// The transaction's commit no longer waits for the log flush: a crash may
// lose the last few milliseconds of such commits, never a part of one.
// Only for rows their writer sends again anyway (agent status reports),
// never for anything a user wrote, credentials or enrollment. Ends with
// the transaction.
StoreResult<void> relax_commit_durability(Tx& tx);

}  // namespace td::store
