#pragma once
// Agent liveness written in bulk: one statement sets the last-seen time
// and source address of any number of agent instances, of every tenant
// (the caller runs it in a platform transaction).

#include <optional>
#include <vector>

#include "td-store/pg/db.hpp"

namespace td::store {

struct AgentSeen {
  Uuid agent_instance_id;
  Timestamp seen_at;
  std::optional<InetAddress> source_ip;  // a single host; none keeps the stored one
};

// For every instance named: last_seen_at becomes the later of the stored
// time and seen_at (it never moves backwards; a NULL one takes seen_at),
// and last_source_ip the given address, or stays when none is given. Ids
// that match no instance are ignored; each id appears once. Returns the
// rows updated.
StoreResult<std::int64_t> write_agent_liveness(Tx& tx, const std::vector<AgentSeen>& seen);

}  // namespace td::store
