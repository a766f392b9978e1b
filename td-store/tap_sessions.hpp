#pragma once
// What a user's reading of a tap does with its session: finishing a tap
// served to the agent once its time is up, and paging through its samples.
//
// Every function runs on the caller's transaction and never commits;
// database errors are returned unchanged.

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/pg/db.hpp"

namespace td::store {

struct TapSample {
  std::int32_t seq = 0;
  boost::json::value event;
};

// Sets a running tap served to the agent itself whose ends_at has passed
// to done, with the result {"events": sample_count}; rows changed (0 or 1).
StoreResult<std::int64_t> finish_ended_tap_session(Tx& tx, const Uuid& tenant,
                                                   const Uuid& session);

// At most `limit` samples of the session from sequence number `first` on,
// in order.
StoreResult<std::vector<TapSample>> list_tap_samples(Tx& tx, const Uuid& tenant,
                                                     const Uuid& session, std::int32_t first,
                                                     std::int64_t limit);

}  // namespace td::store
