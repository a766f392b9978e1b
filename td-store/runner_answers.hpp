#pragma once
// A runner's answer to one of its exploration requests, written once: the
// request is locked, and an answer already there is kept.

#include <optional>

#include <boost/json/value.hpp>

#include "td-store/explore.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"

namespace td::store {

struct StoredExploreAnswer {
  ExploreRequest request;  // as read under the lock, before this answer
  bool stored = false;     // false: it had an answer, which stays
};

// Absent, changing nothing, when the request does not exist or belongs to
// another runner. Runs on the caller's tenant transaction and never
// commits; the caller wakes the waiter.
StoreResult<std::optional<StoredExploreAnswer>> store_explore_answer_once(
    Tx& tx, const Uuid& tenant_id, const Uuid& runner_id, const Uuid& request_id,
    const boost::json::value& answer);

}  // namespace td::store
