#pragma once
// What the Vector agent endpoints write beyond the shared agent records:
// heartbeat facts merged into the stored ones, and the wake-up notice of a
// tap session. Both run on the caller's transaction and never commit.

#include <optional>

#include <boost/json/object.hpp>

#include "td-store/pg/db.hpp"

namespace td::store {

// When a report proves the agent alive.
struct Sighting {
  Timestamp at;
  std::optional<InetAddress> source;  // none keeps the stored one
};

// Sets the members on the stored facts (a concurrent report of the same
// instance loses nothing); a "hostname" member that differs from the
// host's name only in letter case respells the host, whether the facts
// changed or not. Also records the sighting as the liveness batch would
// (last_seen_at never moves backwards): the row is then written whether or
// not the facts change, and the caller need not mark the agent seen. The
// statement goes with the commit, in its round trip.
StoreResult<void> merge_reported_facts_at_commit(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                                 const boost::json::object& members,
                                                 const Sighting& seen);

// Wakes whoever waits on the id ("agent_actions"), once the caller commits.
StoreResult<void> notify_agent_actions(Tx& tx, const Uuid& id);

}  // namespace td::store
